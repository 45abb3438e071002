/*
 * Passes the command line to RunServer and exits with its result.
 */
#include "main/server_app.h"

int main(int argc, char** argv) { return norla::app::RunServer(argc, argv); }

#include "main/desktop_app.h"

int main() { return norla::app::RunDesktop(); }

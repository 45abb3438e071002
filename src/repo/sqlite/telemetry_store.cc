#include "repo/repos.h"
#include "repo/sqlite/fill.h"

namespace norla::repo::sqlite {

void FillTelemetryStore(Repos& /*r*/) {}

}  // namespace norla::repo::sqlite

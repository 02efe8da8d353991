#pragma once
// The account-service double in tools/, as the tests start it: its program
// and one certificate folder for the whole test program (the double makes
// its CA there on the first run). Needs TARN_SOURCE_DIR.

#include "tests/support/temp_dir.h"

#include <string>

inline const std::string kAccountServiceDouble =
    std::string(TARN_SOURCE_DIR) + "/tools/account_service/account_service.py";

inline const std::string &accountServiceCertDir() {
    static TempDir dir;
    return dir.path;
}

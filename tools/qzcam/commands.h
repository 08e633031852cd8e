// qzcam's commands, one a file. Each takes the arguments after its name and answers the exit code
// (common.h).
#pragma once

#include "tools/qzcam/common.h"

namespace qzcam {

int Status(const Args& args);        // status.cpp
int Check(const Args& args);         // check.cpp
int RelayCommand(const Args& args);  // relay.cpp
int MfCommand(const Args& args);     // mf_register.cpp

}  // namespace qzcam

// The commands of qzcam, one file each. Every command gets the arguments after its own name and
// answers the process's exit code.
#pragma once

int RelayCommand(int argc, char** argv);  // relay.cpp
int MfCommand(int argc, char** argv);     // mf_register.cpp

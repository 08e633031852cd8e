#pragma once

#include <vector>

#include "dshow_base/factory.h"

namespace qz_test {

extern const CLSID CLSID_FailsWithCode;      // null result, kCreationFailure in *phr
extern const CLSID CLSID_NullWithSuccess;    // null result, *phr left S_OK
extern const CLSID CLSID_ObjectWithFailure;  // a test source, and kCreationFailure in *phr
extern const CLSID CLSID_WithInit;           // has an init routine that records its calls

constexpr HRESULT kCreationFailure = static_cast<HRESULT>(0x80040A01);

struct InitCall {
    BOOL loading;
    CLSID clsid;
};
extern std::vector<InitCall> g_initCalls;

}  // namespace qz_test

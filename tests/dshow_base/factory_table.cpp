// The factory table of the test program: the test source, and creation functions that fail in
// each of the ways the class factory must handle.
#include "tests/dshow_base/factory_table.h"

#include <new>

#include "tests/dshow_base/test_source.h"

namespace qz_test {

// {0E3D8C21-7A4B-4F05-8C61-93D2B7E4A510} .. 13
const CLSID CLSID_FailsWithCode = {
    0x0e3d8c21, 0x7a4b, 0x4f05, {0x8c, 0x61, 0x93, 0xd2, 0xb7, 0xe4, 0xa5, 0x10}};
const CLSID CLSID_NullWithSuccess = {
    0x0e3d8c21, 0x7a4b, 0x4f05, {0x8c, 0x61, 0x93, 0xd2, 0xb7, 0xe4, 0xa5, 0x11}};
const CLSID CLSID_ObjectWithFailure = {
    0x0e3d8c21, 0x7a4b, 0x4f05, {0x8c, 0x61, 0x93, 0xd2, 0xb7, 0xe4, 0xa5, 0x12}};
const CLSID CLSID_WithInit = {
    0x0e3d8c21, 0x7a4b, 0x4f05, {0x8c, 0x61, 0x93, 0xd2, 0xb7, 0xe4, 0xa5, 0x13}};

// Filled by RecordInit in the order of the calls. It is global and keeps growing, so a test clears
// it before counting.
std::vector<InitCall> g_initCalls;

namespace {

// The plain failure: no object, and the reason in *phr.
CUnknown* CALLBACK FailsWithCode(LPUNKNOWN, HRESULT* phr) {
    *phr = kCreationFailure;
    return nullptr;
}

// Leaves *phr alone, so the caller sees whatever it put there before the call and has only the
// null pointer to tell it of the failure.
CUnknown* CALLBACK NullWithSuccess(LPUNKNOWN, HRESULT*) {
    return nullptr;
}

// The failure code is written after the real creation, so it replaces any result from there. The
// object is still returned, which leaves its destruction to the caller.
CUnknown* CALLBACK ObjectWithFailure(LPUNKNOWN pUnk, HRESULT* phr) {
    CUnknown* obj = TestSource::CreateInstance(pUnk, phr);
    *phr = kCreationFailure;
    return obj;
}

// Copies the class identifier, so a record does not depend on the pointer staying valid.
void CALLBACK RecordInit(BOOL bLoading, const CLSID* rclsid) {
    g_initCalls.push_back({bLoading, *rclsid});
}

}  // namespace

}  // namespace qz_test

// Defined outside the namespace, as the class factory code finds its table under this global name.
// The last entry is the only one with an init routine; what it creates does not matter, so it
// borrows NullWithSuccess.
CFactoryTemplate g_Templates[] = {
    {L"Test source", &qz_test::CLSID_TestSource, qz_test::TestSource::CreateInstance, nullptr,
     nullptr},
    {L"Fails with code", &qz_test::CLSID_FailsWithCode, qz_test::FailsWithCode, nullptr, nullptr},
    {L"Null with success", &qz_test::CLSID_NullWithSuccess, qz_test::NullWithSuccess, nullptr,
     nullptr},
    {L"Object with failure", &qz_test::CLSID_ObjectWithFailure, qz_test::ObjectWithFailure, nullptr,
     nullptr},
    {L"With init", &qz_test::CLSID_WithInit, qz_test::NullWithSuccess, qz_test::RecordInit,
     nullptr},
};
// Follows the table's size, five at present, so a new entry needs no change here.
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// The one check of an object's QueryInterface against a table of interfaces: each answered one
// with S_OK, one more reference (on whatever counts the object's references) and, when asked,
// the same identity behind it; each refused one with E_NOINTERFACE, a null out-pointer and no
// reference taken.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <unknwn.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace qz_test {

// The case's name goes with every failure. (No SCOPED_TRACE: its first use on a thread makes
// googletest open a handle for the rest of the process, which the handle counts would see.)
struct QueryCase {
    const char* name;
    const IID* iid;
    bool answered;
};

struct QueryExpectations {
    // The reference count that an answer must raise by one, as the caller reads it (the object's
    // own, or its owner's).
    std::function<LONG()> refs;
    // When set, every answer asked for IID_IUnknown gives this pointer.
    IUnknown* identity = nullptr;
    // Every answer is the object's own pointer (a single-interface object).
    bool answersItself = false;
    // Named in every failure before the case's name, when one table checks several objects.
    const char* what = "";
};

inline void ExpectQueryTable(IUnknown* object, std::initializer_list<QueryCase> cases,
                             const QueryExpectations& expect) {
    for (const QueryCase& c : cases) {
        const std::string name = std::string(expect.what) + " " + c.name;
        const LONG before = expect.refs();
        void* p = reinterpret_cast<void*>(1);
        const HRESULT hr = object->QueryInterface(*c.iid, &p);
        if (!c.answered) {
            EXPECT_EQ(hr, E_NOINTERFACE) << name;
            EXPECT_EQ(p, nullptr) << name;
            EXPECT_EQ(expect.refs(), before) << "a refusal takes no reference: " << name;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << name;
        ASSERT_NE(p, nullptr) << name;
        EXPECT_EQ(expect.refs(), before + 1) << "one reference per interface: " << name;
        auto* answer = static_cast<IUnknown*>(p);
        if (expect.answersItself) {
            EXPECT_EQ(p, static_cast<void*>(object)) << name;
        }
        if (expect.identity != nullptr) {
            IUnknown* again = nullptr;
            ASSERT_EQ(answer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK)
                << name;
            EXPECT_EQ(again, expect.identity) << name;
            again->Release();
        }
        answer->Release();
        EXPECT_EQ(expect.refs(), before) << "the answer's reference goes with it: " << name;
    }
}

}  // namespace qz_test

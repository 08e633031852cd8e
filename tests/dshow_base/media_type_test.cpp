// CMediaType: fresh state, deep copies, moves, the comparison a media type check makes, format
// blocks.
#include <cstring>
#include <type_traits>

#include <gtest/gtest.h>

#include "dshow_base/media_type.h"
#include "tests/dshow_base/fakes.h"

namespace qz_test {
namespace {

// A pUnk whose references the copies must count.
class CountedUnknown : public IUnknown, public FakeRefs {
  public:
    // Nothing here needs another interface, so every query is refused, with the out pointer
    // cleared as COM asks.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
};

// The local is moved or elided on return, so this works although CMediaType has no copy
// constructor. If the allocation fails, the fill is skipped and the type comes back without its
// block; the length checks in the tests then fail.
CMediaType VideoType(BYTE fill, ULONG length) {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_RGB24);
    mt.SetFormatType(&FORMAT_VideoInfo);
    BYTE* p = mt.AllocFormatBuffer(length);
    if (p != nullptr) std::memset(p, fill, length);
    return mt;
}

// This is the state that a moved-from type and one put through InitMediaType are compared with
// further down.
TEST(MediaType, FreshTypeIsEmptyWithFixedSamplesOfOneByte) {
    CMediaType mt;
    EXPECT_TRUE(IsEqualGUID(mt.majortype, GUID_NULL));
    EXPECT_TRUE(IsEqualGUID(mt.subtype, GUID_NULL));
    EXPECT_TRUE(IsEqualGUID(mt.formattype, GUID_NULL));
    EXPECT_EQ(mt.bFixedSizeSamples, TRUE);
    EXPECT_EQ(mt.bTemporalCompression, FALSE);
    EXPECT_EQ(mt.lSampleSize, 1u);
    EXPECT_EQ(mt.cbFormat, 0u);
    EXPECT_EQ(mt.pbFormat, nullptr);
    EXPECT_EQ(mt.pUnk, nullptr);
}

TEST(MediaType, CopiesAreDeepAndCountPUnk) {
    // Declared outside the inner block so that it outlives a, b and c, whose destructors release
    // it, and its count can be read afterwards.
    CountedUnknown unk;
    {
        CMediaType a = VideoType(0xAB, 88);
        a.pUnk = &unk;
        // Storing the raw pointer counts nothing, but a's destructor will release it, so the
        // reference is added by hand.
        unk.AddRef();  // a owns one reference
        HRESULT hr = S_OK;
        CMediaType b(a, &hr);
        EXPECT_EQ(hr, S_OK);
        CMediaType c;
        EXPECT_EQ(c.Set(a), S_OK);
        AM_MEDIA_TYPE* d = CreateMediaType(&a);
        ASSERT_NE(d, nullptr);
        // One reference each for a, b, c and d.
        EXPECT_EQ(unk.Refs(), 4);
        for (const AM_MEDIA_TYPE* copy :
             {static_cast<AM_MEDIA_TYPE*>(&b), static_cast<AM_MEDIA_TYPE*>(&c), d}) {
            ASSERT_EQ(copy->cbFormat, 88u);
            // A different address with equal bytes proves a block of its own; a shared pointer
            // would be freed twice.
            EXPECT_NE(copy->pbFormat, a.pbFormat);
            EXPECT_EQ(std::memcmp(copy->pbFormat, a.pbFormat, 88), 0);
        }
        // A change to the original does not show in the copies.
        a.pbFormat[0] = 0;
        EXPECT_EQ(b.pbFormat[0], 0xAB);
        DeleteMediaType(d);
        EXPECT_EQ(unk.Refs(), 3);
        // A copy that freed its old block before reading the source would lose the data here,
        // since both are the same object.
        EXPECT_EQ(c.Set(c), S_OK) << "copying onto itself keeps the block";
        EXPECT_EQ(c.cbFormat, 88u);
        EXPECT_EQ(c.pbFormat[1], 0xAB);
    }
    // The three references left after d was deleted went with a, b and c at the end of the block.
    EXPECT_EQ(unk.Refs(), 0);
}

// A deep copy that runs out of memory must be able to say so; an implicit copy could not.
static_assert(!std::is_copy_constructible_v<CMediaType>);
static_assert(!std::is_copy_assignable_v<CMediaType>);
static_assert(!std::is_assignable_v<CMediaType&, const AM_MEDIA_TYPE&>);
// Keeps a plain AM_MEDIA_TYPE from turning into a CMediaType by itself, for example as a function
// argument, which would be a hidden deep copy.
static_assert(!std::is_convertible_v<const AM_MEDIA_TYPE&, CMediaType>);

TEST(MediaType, MovesHandTheBlockAndTheReferenceOver) {
    CountedUnknown unk;
    {
        CMediaType a = VideoType(0xCD, 88);
        a.pUnk = &unk;
        unk.AddRef();
        // The address is kept to show that the same block travels from a to b to c, not a copy of
        // it.
        BYTE* const block = a.pbFormat;
        CMediaType b(std::move(a));
        EXPECT_EQ(b.pbFormat, block);
        EXPECT_EQ(b.cbFormat, 88u);
        EXPECT_EQ(b.pUnk, &unk);
        EXPECT_TRUE(a == CMediaType()) << "the source is left fresh";
        EXPECT_EQ(a.pUnk, nullptr);

        CMediaType c = VideoType(1, 16);
        c = std::move(b);
        EXPECT_EQ(c.pbFormat, block) << "the old block of c is freed, b's taken";
        EXPECT_EQ(b.pbFormat, nullptr);
        // The single reference added for a now belongs to c; a and b hold null and release
        // nothing.
        EXPECT_EQ(unk.Refs(), 1) << "moves count no reference";
    }
    EXPECT_EQ(unk.Refs(), 0);
}

TEST(MediaType, FreeMediaTypeFreesAndClears) {
    // Left uninitialised: CopyMediaType has to fill the whole structure without reading or freeing
    // what was there. If it fails, the ASSERT leaves before FreeMediaType can see garbage.
    AM_MEDIA_TYPE mt;
    CMediaType src = VideoType(1, 16);
    ASSERT_EQ(CopyMediaType(&mt, &src), S_OK);
    FreeMediaType(mt);
    EXPECT_EQ(mt.pbFormat, nullptr);
    EXPECT_EQ(mt.cbFormat, 0u);
    EXPECT_EQ(CopyMediaType(nullptr, &src), E_POINTER);
    EXPECT_EQ(CopyMediaType(&mt, nullptr), E_POINTER);
    DeleteMediaType(nullptr);  // allowed
    EXPECT_EQ(CreateMediaType(nullptr), nullptr);
}

// One change made to one of two equal types, and whether they must still compare equal after it.
struct CompareCase {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(CMediaType&);
    bool equal;
};

class MediaTypeCompare : public ::testing::TestWithParam<CompareCase> {};

// Both operand orders and != are checked, so a comparison that looks at one side only, or a !=
// that disagrees with ==, shows up.
TEST_P(MediaTypeCompare, ComparesGuidsLengthAndBytesOnly) {
    const CMediaType a = VideoType(7, 88);
    CMediaType b = VideoType(7, 88);
    GetParam().change(b);
    EXPECT_EQ(a == b, GetParam().equal);
    EXPECT_EQ(b == a, GetParam().equal);
    EXPECT_EQ(a != b, !GetParam().equal);
}

// Each change starts from 88 bytes of 7. Writing 8 at index 0 or 87 shows that the comparison
// covers both ends of the block; the 89-byte case must differ by length alone, as its new bytes
// are never filled in. The sample size and compression cases stay equal because those fields take
// no part.
const CompareCase kCompareCases[] = {
    {"same", [](CMediaType&) {}, true},
    {"major type", [](CMediaType& t) { t.SetType(&MEDIATYPE_Audio); }, false},
    {"subtype", [](CMediaType& t) { t.SetSubtype(&MEDIASUBTYPE_RGB32); }, false},
    {"format type", [](CMediaType& t) { t.SetFormatType(&FORMAT_VideoInfo2); }, false},
    {"format length", [](CMediaType& t) { t.AllocFormatBuffer(89); }, false},
    {"last format byte", [](CMediaType& t) { t.pbFormat[87] = 8; }, false},
    {"first format byte", [](CMediaType& t) { t.pbFormat[0] = 8; }, false},
    {"sample size", [](CMediaType& t) { t.SetSampleSize(12345); }, true},
    {"variable size", [](CMediaType& t) { t.SetSampleSize(0); }, true},
    {"temporal compression", [](CMediaType& t) { t.SetTemporalCompression(TRUE); }, true},
    // A length with no block behind it never equals a real block.
    {"block missing",
     [](CMediaType& t) {
         // The pointer is nulled at once so that the destructor does not free the block again.
         // cbFormat stays 88, so the comparison must notice the null before it reads any bytes.
         CoTaskMemFree(t.pbFormat);
         t.pbFormat = nullptr;
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, MediaTypeCompare, ::testing::ValuesIn(kCompareCases),
                         [](const auto& info) {
                             // Test names may not contain spaces, so "last format byte" becomes
                             // "last_format_byte".
                             std::string name = info.param.what;
                             for (char& ch : name) {
                                 if (ch == ' ') ch = '_';
                             }
                             return name;
                         });

TEST(MediaType, EmptyFormatsCompareEqualWhateverThePointers) {
    CMediaType a;
    a.SetType(&MEDIATYPE_Video);
    CMediaType b;
    // Both formats have length 0, so the result rests on the GUIDs alone.
    b.SetType(&MEDIATYPE_Video);
    EXPECT_TRUE(a == b);
}

// Asking for the current size again returns the same block with its contents; another size
// replaces it, and 0 drops it.
TEST(MediaType, AllocFormatBufferKeepsABlockOfTheSameSizeOnly) {
    CMediaType mt;
    BYTE* first = mt.AllocFormatBuffer(1128);
    ASSERT_NE(first, nullptr);
    first[0] = 0x5A;
    EXPECT_EQ(mt.AllocFormatBuffer(1128), first);
    EXPECT_EQ(first[0], 0x5A);
    // The old block may be freed by this call, so first is not used after it.
    BYTE* other = mt.AllocFormatBuffer(88);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(mt.FormatLength(), 88u);
    EXPECT_EQ(mt.Format(), other);
    // Null is the normal answer for 0, not a failure, and the length follows it to 0.
    EXPECT_EQ(mt.AllocFormatBuffer(0), nullptr);
    EXPECT_EQ(mt.FormatLength(), 0u);
    EXPECT_EQ(mt.Format(), nullptr);
}

// Zero only clears the fixed size flag, so lSampleSize still reads 921600 afterwards;
// bFixedSizeSamples has to be looked at first.
TEST(MediaType, SampleSizeZeroMakesSamplesVariableAndKeepsTheSize) {
    CMediaType mt;
    mt.SetSampleSize(921600);
    EXPECT_EQ(mt.bFixedSizeSamples, TRUE);
    EXPECT_EQ(mt.lSampleSize, 921600u);
    mt.SetSampleSize(0);
    EXPECT_EQ(mt.bFixedSizeSamples, FALSE);
    EXPECT_EQ(mt.lSampleSize, 921600u);
}

TEST(MediaType, InitMediaTypeReturnsToTheFreshState) {
    CMediaType mt = VideoType(3, 40);
    mt.SetSampleSize(0);
    mt.InitMediaType();
    EXPECT_TRUE(mt == CMediaType());
    // The == above ignores the sample size and its flag, which SetSampleSize(0) changed, so they
    // are checked on their own.
    EXPECT_EQ(mt.lSampleSize, 1u);
    EXPECT_EQ(mt.bFixedSizeSamples, TRUE);
    EXPECT_EQ(mt.pbFormat, nullptr);
}

}  // namespace
}  // namespace qz_test

/*
 * Decodes the first frame of an image file into packed 24-bit BGR rows through the Windows Imaging
 * Component. LoadPicture checks the path, then goes from factory to decoder to frame to format
 * converter, and the first step that fails ends it with a message. The size is checked before the
 * pixel buffer is allocated. Widen prepares the UTF-8 path for the wide Windows calls.
 */
#include "tools/qzfeed/wic_image.h"

#include <wincodec.h>
#include <windows.h>

#include <cstdio>

#include "tools/qzfeed/options.h"
#include "win32/owners.h"

namespace qzfeed {

namespace {

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

}  // namespace

std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first call only measures and the second fills the string. The length is passed
    // explicitly, so no terminator is counted in n.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &wide[0], n);
    return wide;
}

bool LoadPicture(const std::string& path, Picture* picture, std::string* error) {
    const std::wstring wide = Widen(path);
    // Looking at the path first gives a missing file or a folder its own message instead of a
    // decoder error.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = "cannot open '" + path + "': no such file";
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *error = "'" + path + "' is a folder, not an image";
        return false;
    }
    qz::ComPtr<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory, factory.put_void());
    if (FAILED(hr)) {
        *error = "the Windows Imaging Component is not available (" + Hex(hr) + ")";
        return false;
    }
    qz::ComPtr<IWICBitmapDecoder> decoder;
    hr = factory->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ,
                                            WICDecodeMetadataCacheOnDemand, decoder.put());
    if (FAILED(hr)) {
        *error = "'" + path + "' is not an image that can be decoded (PNG, JPEG or BMP)";
        return false;
    }
    qz::ComPtr<IWICBitmapFrameDecode> frame;
    UINT width = 0, height = 0;
    hr = decoder->GetFrame(0, frame.put());
    if (SUCCEEDED(hr)) hr = frame->GetSize(&width, &height);
    if (FAILED(hr)) {
        *error = "'" + path + "' holds no picture that can be decoded (" + Hex(hr) + ")";
        return false;
    }
    std::string limit;
    // The 65535 bounds come first so that the casts to int32_t stay in range.
    if (width > 65535 || height > 65535 || !FitsSection(int32_t(width), int32_t(height), &limit)) {
        *error = "'" + path + "': the picture, " + limit;
        return false;
    }
    qz::ComPtr<IWICFormatConverter> converter;
    hr = factory->CreateFormatConverter(converter.put());
    if (SUCCEEDED(hr)) {
        hr =
            converter->Initialize(frame.get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone,
                                  nullptr, 0.0, WICBitmapPaletteTypeCustom);
    }
    const UINT stride = width * 3;
    // These fields are set before the conversion is known to work, so after a false answer the
    // picture must not be used.
    picture->width = int32_t(width);
    picture->height = int32_t(height);
    picture->bgr.assign(size_t(stride) * height, 0);
    if (SUCCEEDED(hr)) {
        // A null rectangle asks for the whole picture. The stride has no padding: a row 5 pixels
        // wide takes 15 bytes, not 16.
        hr = converter->CopyPixels(nullptr, stride, UINT(picture->bgr.size()), picture->bgr.data());
    }
    if (FAILED(hr)) {
        *error = "'" + path + "' could not be decoded (" + Hex(hr) + ")";
        return false;
    }
    return true;
}

}  // namespace qzfeed

// Helpers of the Media Foundation source's tests under Wine: Media Foundation started for a
// test, the events a generator holds now, the source reader over a source, a sample's bytes.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstdint>
#include <vector>

#include "mf/mf_interfaces.h"
#include "tests/support/owners.h"

namespace qz_test {

class MfScope {
  public:
    MfScope() : m_hr(MFStartup(MF_VERSION, MFSTARTUP_FULL)) {}
    ~MfScope() {
        if (SUCCEEDED(m_hr)) MFShutdown();
    }
    MfScope(const MfScope&) = delete;
    MfScope& operator=(const MfScope&) = delete;
    HRESULT hr() const { return m_hr; }

  private:
    HRESULT m_hr;
};

struct Event {
    MediaEventType type;
    HRESULT status;
    qz::ComPtr<IUnknown> unknown;  // the value when it is an object
};

// Every event queued on `generator` now, without waiting.
inline std::vector<Event> TakeEvents(IMFMediaEventGenerator* generator) {
    std::vector<Event> events;
    for (;;) {
        qz::ComPtr<IMFMediaEvent> event;
        if (generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()) != S_OK) break;
        Event e{};
        event->GetType(&e.type);
        event->GetStatus(&e.status);
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(event->GetValue(&value)) && value.vt == VT_UNKNOWN && value.punkVal) {
            value.punkVal->AddRef();
            e.unknown = qz::ComPtr<IUnknown>(value.punkVal);
        }
        PropVariantClear(&value);
        events.push_back(std::move(e));
    }
    return events;
}

inline std::vector<MediaEventType> Types(const std::vector<Event>& events) {
    std::vector<MediaEventType> types;
    for (const Event& e : events) types.push_back(e.type);
    return types;
}

// The next event of `type`, waiting up to `ms`; null when none came.
inline qz::ComPtr<IMFMediaEvent> WaitForEvent(IMFMediaEventGenerator* generator,
                                              MediaEventType type, DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) {
        qz::ComPtr<IMFMediaEvent> event;
        if (generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put()) == S_OK) {
            MediaEventType got = MEUnknown;
            event->GetType(&got);
            if (got == type) return event;
            continue;
        }
        Sleep(1);
    }
    return qz::ComPtr<IMFMediaEvent>();
}

// Starts `source` now with its own presentation descriptor and answers its stream, the events
// of the start taken; null with a test failure when it fails.
inline qz::ComPtr<IMFMediaStream> StartStream(IMFMediaSource* source) {
    qz::ComPtr<IMFPresentationDescriptor> pd;
    PROPVARIANT empty;
    PropVariantInit(&empty);
    qz::ComPtr<IMFMediaStream> stream;
    if (source->CreatePresentationDescriptor(pd.put()) != S_OK ||
        source->Start(pd.get(), nullptr, &empty) != S_OK) {
        ADD_FAILURE() << "Start";
        return stream;
    }
    for (const Event& e : TakeEvents(source)) {
        if (e.type == MENewStream || e.type == MEUpdatedStream) {
            e.unknown->QueryInterface(IID_IMFMediaStream, stream.put_void());
        }
    }
    if (stream) {
        TakeEvents(stream.get());
    } else {
        ADD_FAILURE() << "no stream announced";
    }
    return stream;
}

// A reader over `source` at native type `typeIndex`; null with a test failure when it fails.
inline qz::ComPtr<IMFSourceReader> ReaderAt(IMFMediaSource* source, DWORD typeIndex,
                                            qz::ComPtr<IMFMediaType>* chosen = nullptr) {
    qz::ComPtr<IMFSourceReader> reader;
    HRESULT hr = MFCreateSourceReaderFromMediaSource(source, nullptr, reader.put());
    if (FAILED(hr)) {
        ADD_FAILURE() << "MFCreateSourceReaderFromMediaSource " << std::hex << hr;
        return reader;
    }
    qz::ComPtr<IMFMediaType> type;
    hr = reader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, typeIndex, type.put());
    if (SUCCEEDED(hr)) {
        hr = reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, type.get());
    }
    if (FAILED(hr)) {
        ADD_FAILURE() << "type " << typeIndex << ": " << std::hex << hr;
        reader.reset();
    }
    if (chosen != nullptr) *chosen = std::move(type);
    return reader;
}

// One sample read synchronously; null with a test failure when none came.
inline qz::ComPtr<IMFSample> ReadOne(IMFSourceReader* reader) {
    DWORD index = 0, flags = 0;
    LONGLONG time = 0;
    qz::ComPtr<IMFSample> sample;
    const HRESULT hr = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &index, &flags,
                                          &time, sample.put());
    if (FAILED(hr) || !sample) {
        ADD_FAILURE() << "ReadSample " << std::hex << hr << " flags " << flags;
    }
    return sample;
}

// The sample's picture as contiguous bytes (the buffer's minimal stride).
inline std::vector<uint8_t> SampleBytes(IMFSample* sample) {
    std::vector<uint8_t> bytes;
    qz::ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) return bytes;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &length))) return bytes;
    bytes.assign(data, data + length);
    buffer->Unlock();
    return bytes;
}

}  // namespace qz_test

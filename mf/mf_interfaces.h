// The parts of the Media Foundation camera interfaces that mingw-w64 10's headers do not declare,
// written from Microsoft's documentation of mfidl.h: the source's and stream's Windows 10
// interfaces, the allocator control, and the device stream attributes Frame Server reads.
#pragma once

#include <windows.h>

#include <mfidl.h>
#include <mfobjects.h>

#include "mf/media_source_clsid.h"

// Attributes of a device stream (UINT32 unless said otherwise).
// MF_DEVICESTREAM_STREAM_CATEGORY (GUID): the pin category, PINNAME_VIDEO_CAPTURE here.
inline constexpr GUID QZ_MF_DEVICESTREAM_STREAM_CATEGORY = {
    0x2939e7b8, 0xa62e, 0x4579, {0xb6, 0x74, 0xd4, 0x07, 0x3d, 0xfa, 0xbb, 0xba}};
// MF_DEVICESTREAM_STREAM_ID: the stream's 0-based identifier.
inline constexpr GUID QZ_MF_DEVICESTREAM_STREAM_ID = {
    0x11bd5120, 0xd124, 0x446b, {0x88, 0xe6, 0x17, 0x06, 0x02, 0x57, 0xff, 0xf9}};
// MF_DEVICESTREAM_FRAMESERVER_SHARED: 1 lets several applications share the stream.
inline constexpr GUID QZ_MF_DEVICESTREAM_FRAMESERVER_SHARED = {
    0x1cb378e9, 0xb279, 0x41d4, {0xaf, 0x97, 0x34, 0xa2, 0x43, 0xe6, 0x83, 0x20}};
// MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES: MFFrameSourceTypes flags.
inline constexpr GUID QZ_MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES = {
    0x17145fd1, 0x1b2b, 0x423c, {0x80, 0x01, 0x2b, 0x68, 0x33, 0xed, 0x35, 0x88}};
// PINNAME_VIDEO_CAPTURE (ksmedia.h spells it only as a named GUID structure).
inline constexpr GUID QZ_PINNAME_VIDEO_CAPTURE = {
    0xfb6c4281, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};

inline constexpr UINT32 kQzFrameSourceTypesColor = 0x0001;  // MFFrameSourceTypes_Color

// MF_STREAM_STATE
enum QzStreamState : int {
    kQzStreamStateStopped = 0,
    kQzStreamStatePaused = 1,
    kQzStreamStateRunning = 2,
};

// MFSampleAllocatorUsage
enum QzSampleAllocatorUsage : int {
    kQzUsesProvidedAllocator = 0,
    kQzUsesCustomAllocator = 1,
    kQzDoesNotAllocate = 2,
};

// IKsControl (ks.h and devicetopology.h collide with the DirectShow headers the module also
// includes). The camera reads none of the structures, so they stay opaque.
struct QzKsIdentifier;
MIDL_INTERFACE("28f54685-06fd-11d2-b27a-00a0c9223196")
IQzKsControl : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE KsProperty(QzKsIdentifier * property, ULONG propertyLength,
                                                 void* data, ULONG dataLength, ULONG* returned) = 0;
    virtual HRESULT STDMETHODCALLTYPE KsMethod(QzKsIdentifier * method, ULONG methodLength,
                                               void* data, ULONG dataLength, ULONG* returned) = 0;
    virtual HRESULT STDMETHODCALLTYPE KsEvent(QzKsIdentifier * event, ULONG eventLength, void* data,
                                              ULONG dataLength, ULONG* returned) = 0;
};

// IMFMediaSource2: IMFMediaSourceEx and SetMediaType.
MIDL_INTERFACE("fbb03414-d13b-4786-8319-5ac51fc0a136")
IQzMFMediaSource2 : public IMFMediaSourceEx {
    virtual HRESULT STDMETHODCALLTYPE SetMediaType(DWORD streamId, IMFMediaType * type) = 0;
};

// IMFMediaStream2: IMFMediaStream and the stream's own state.
MIDL_INTERFACE("c5bc37d6-75c7-46a1-a132-81b5f723c20f")
IQzMFMediaStream2 : public IMFMediaStream {
    virtual HRESULT STDMETHODCALLTYPE SetStreamState(int state) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamState(int* state) = 0;
};

// IMFSampleAllocatorControl.
MIDL_INTERFACE("da62b958-3a38-4a97-bd27-149c640c0771")
IQzMFSampleAllocatorControl : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD outputStreamId,
                                                          IUnknown * allocator) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD outputStreamId, DWORD * inputStreamId,
                                                        int* usage) = 0;
};

inline constexpr IID kIidQzKsControl = {
    0x28f54685, 0x06fd, 0x11d2, {0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr IID kIidQzMFMediaSource2 = {
    0xfbb03414, 0xd13b, 0x4786, {0x83, 0x19, 0x5a, 0xc5, 0x1f, 0xc0, 0xa1, 0x36}};
inline constexpr IID kIidQzMFMediaStream2 = {
    0xc5bc37d6, 0x75c7, 0x46a1, {0xa1, 0x32, 0x81, 0xb5, 0xf7, 0x23, 0xc2, 0x0f}};
inline constexpr IID kIidQzMFSampleAllocatorControl = {
    0xda62b958, 0x3a38, 0x4a97, {0xbd, 0x27, 0x14, 0x9c, 0x64, 0x0c, 0x07, 0x71}};

// The camera's side of the frame channel once it is open: the frame reader.
//
// Threads: the filter's creation thread constructs the reader and calls OpenChannel; afterwards
// only the pin's streaming thread calls ReadFrame and ReleaseFrame, one call at a time. The pin
// reads before it takes the filter's state lock (a read may wait for the writer's mutex), so no
// lock of the filter covers a read: the reader is simply the streaming thread's. The pin's
// destructor destroys it after streaming has ended. The reader has no lock of its own.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "channel/frame_copy.h"
#include "channel/frame_layout.h"
#include "channel/frame_section.h"
#include "win32/owners.h"

struct IReceiver {
    virtual void Destroy() = 0;
    // S_OK with the newest frame's header, its pixel address and the number of pixel bytes that
    // address holds (the view's byte count); E_POINTER if any out-pointer is null.
    // The view stays usable until the next ReadFrame on this reader or its destruction.
    // A refresh that cannot happen now (the writer keeps the mutex, a stop is requested, no copy
    // of the new size can be allocated) hands out the last good copy, or the initial 1 x 1 black
    // frame, with S_OK, and the next call tries again without a new signal.
    // `length` in the section is not trusted: a frame that could not be copied within the section
    // counts as no new frame (the last good copy, or the initial 1 x 1 black frame, again). The
    // header is the writer's: pixelBytes may be fewer than width * height * 3 says.
    // A refresh waits at most mutexWaitMs for the writer's mutex, and not at all once abortEvent
    // (may be null) is set: the writer is another program and may hang while it holds the mutex.
    virtual HRESULT ReadFrame(qz::FrameHeader* header, const BYTE** pixels, UINT32* pixelBytes,
                              HANDLE abortEvent, DWORD mutexWaitMs) = 0;
    // E_POINTER for a null address, else S_OK; the private copy stays with the reader.
    virtual HRESULT ReleaseFrame(const BYTE* pixels) = 0;
    virtual ~IReceiver() = default;
};

namespace qz {

// Owns a frame reader; a reader is destroyed through Destroy, never deleted.
struct DestroyReceiver {
    void operator()(IReceiver* receiver) const noexcept { receiver->Destroy(); }
};
using ReceiverPtr = std::unique_ptr<IReceiver, DestroyReceiver>;

}  // namespace qz

// Keeps a private copy of the section's payload and refreshes it only when the writer's event
// was set (or when there is no copy yet), so the cross-process mutex is held for one copy of a
// new frame and never while the pin scales the picture.
class EventReceiver : public IReceiver {
  public:
    EventReceiver() noexcept = default;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    // Creates or opens the mutex, the section (mapped up to our own size) and the event, and
    // re-initialises the section to the 1 x 1 black frame under the mutex. A writer that keeps
    // the mutex longer than kOpeningMutexWaitMs does not make it fail: the re-initialisation is
    // then owed to the first read that gets the mutex. S_OK, or E_UNEXPECTED when an object
    // cannot be obtained or used (a name held by an object of another kind, an access list that
    // keeps this user out, a section backed by a file, which is closed again), E_OUTOFMEMORY if
    // the mutex owner cannot be allocated. Usable objects that were obtained stay in the fields.
    // A reader whose opening failed still works: its reads hand out the initial black frame and
    // try the opening again at most once per qz::kReopenIntervalMs, until it succeeds. Defined
    // with the section code (frame_section.cpp).
    HRESULT OpenChannel() noexcept;

    void Destroy() noexcept override;
    HRESULT ReadFrame(qz::FrameHeader* header, const BYTE** pixels, UINT32* pixelBytes,
                      HANDLE abortEvent, DWORD mutexWaitMs) noexcept override;
    HRESULT ReleaseFrame(const BYTE* pixels) noexcept override;

    // Closes the mutex, frees the copy, closes the event and the section, unmaps the view.
    ~EventReceiver() override;

  private:
    bool ChannelOpen() const noexcept;
    HRESULT OpenMissing(DWORD mutexWaitMs, HANDLE abortEvent) noexcept;

    qz::UniqueHandle m_event;
    std::unique_ptr<YCMutex> m_mutex;
    qz::UniqueHandle m_mapping;
    qz::UniqueView m_view;  // a qz::FrameSection
    // Bytes of m_view that are really mapped (a foreign writer may have made the section
    // smaller than ours); the reader never reads past them.
    size_t m_viewBytes = 0;
    uint32_t m_copyLength = 0;
    std::unique_ptr<uint8_t[]> m_copy;  // m_copyLength bytes: FrameHeader + pixel bytes
    qz::PendingWork m_pending;          // what the section is still owed by this reader
    qz::ReopenSchedule m_reopen;        // the last attempt to open the channel
};

// The built QZCapture.dll against a downstream that calls back into it from inside the camera's
// streaming thread: while a stop waits for that thread, to stop the camera, and to drop its last
// reference. Each under a watchdog, since the failure this guards against is a hang.
#include <windows.h>

#include <dshow.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/dshow_base/fakes.h"
#include "tests/dshow_base/reentry.h"
#include "tests/dshow_base/wait.h"
#include "tests/server/camera_dll.h"

namespace qz_test {
namespace {

constexpr DWORD kWatchdogMs = 60000;

const char* CallOutName(CallOut where) {
    return where == CallOut::Receive ? "Receive" : "GetBuffer";
}

class CameraReentry : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(m_com.hr()));
        ASSERT_TRUE(qz_test::Dll().Complete()) << "cannot load " << GetLastError();
        ASSERT_EQ(qz_test::Dll().canUnloadNow(), S_OK) << "an earlier test left objects alive";
        ASSERT_TRUE(Open());
    }
    void TearDown() override {
        if (camera) {
            camera->Stop();
            pin->Disconnect();
            sink.Disconnect();
        }
        pin.reset();
        camera.reset();
        sink.DropAllocators();
        EXPECT_EQ(sink.Refs(), 0) << "references on the downstream pin leaked";
        EXPECT_EQ(qz_test::Dll().canUnloadNow(), S_OK) << "camera objects left alive";
    }
    // A new camera connected to the sink.
    bool Open() {
        if (FAILED(qz_test::CreateCamera(IID_IBaseFilter, camera.put_void()))) return false;
        if (FAILED(camera->FindPin(L"Output", pin.put()))) return false;
        return pin->Connect(&sink, nullptr) == S_OK;
    }

    qz::ComApartment m_com{COINIT_MULTITHREADED};
    // Covers the test and its tear-down, which stops the camera once more.
    Watchdog watchdog{"a call-back from the camera's thread (see the test running)", kWatchdogMs};
    ReentrantSink sink;
    qz::ComPtr<IBaseFilter> camera;
    qz::ComPtr<IPin> pin;
};

struct DuringStopCase {
    const SourceQuery* query;
    CallOut where;
};

std::vector<DuringStopCase> DuringStopCases() {
    std::vector<DuringStopCase> cases;
    for (const SourceQuery& q : kSourceQueries) {
        cases.push_back({&q, CallOut::Receive});
        cases.push_back({&q, CallOut::GetBuffer});
    }
    return cases;
}

class CameraCallBackDuringStop : public CameraReentry,
                                 public ::testing::WithParamInterface<DuringStopCase> {};

// Regression: the camera's stop waited for its streaming thread while holding the state lock,
// so a downstream that asked it anything from Receive or GetBuffer at that moment hung both.
TEST_P(CameraCallBackDuringStop, IsAnsweredWhileTheStopWaits) {
    const DuringStopCase& c = GetParam();
    AM_MEDIA_TYPE connection;
    ASSERT_EQ(pin->ConnectionMediaType(&connection), S_OK);
    Handle stopping(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> duringStop{false};
    sink.Arm(c.where, stopping.get(), [&] {
        const HRESULT hr = c.query->call(camera.get(), pin.get(), connection);
        duringStop = !stopReturned;
        return hr;
    });

    ASSERT_EQ(camera->Run(0), S_OK);
    ASSERT_TRUE(sink.WaitEntered());
    SetEvent(stopping.get());
    EXPECT_EQ(camera->Stop(), S_OK);
    stopReturned = true;

    EXPECT_TRUE(sink.WaitDone(0)) << "the stop waited for the call-back";
    EXPECT_FALSE(sink.waitTimedOut);
    EXPECT_TRUE(duringStop);
    EXPECT_EQ(sink.result, c.query->expected);
    FILTER_STATE state = State_Running;
    EXPECT_EQ(camera->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    IPin* peer = nullptr;
    ASSERT_EQ(pin->ConnectedTo(&peer), S_OK);
    peer->Release();
    std::printf("[ figure ] camera, %s from %s during a stop: answered in %lu ms\n", c.query->name,
                CallOutName(c.where), static_cast<unsigned long>(sink.callMs.load()));
    FreeMediaType(connection);
}

INSTANTIATE_TEST_SUITE_P(Cases, CameraCallBackDuringStop, ::testing::ValuesIn(DuringStopCases()),
                         [](const auto& info) {
                             return std::string(info.param.query->name) +
                                    CallOutName(info.param.where);
                         });

class CameraCallOut : public CameraReentry, public ::testing::WithParamInterface<CallOut> {};

// Regression: a stop called on the camera's streaming thread waited for that thread itself.
TEST_P(CameraCallOut, StopFromTheStreamingThreadEndsItAndTheCameraRunsAgain) {
    Handle thread;
    sink.Arm(GetParam(), nullptr, [&] {
        thread = Handle(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
        return camera->Stop();
    });
    ASSERT_EQ(camera->Run(0), S_OK);
    ASSERT_TRUE(sink.WaitDone());
    EXPECT_EQ(sink.result, S_OK);
    ASSERT_TRUE(thread);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0) << "ends by itself";
    FILTER_STATE state = State_Running;
    EXPECT_EQ(camera->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);

    const LONG received = sink.received;
    ASSERT_EQ(camera->Run(0), S_OK);
    EXPECT_TRUE(WaitFor([&] { return sink.received >= received + 3; }));
    EXPECT_EQ(camera->Stop(), S_OK);
    EXPECT_EQ(sink.endOfStreams, 0);
}

// Regression: the camera's last reference dropped on its streaming thread made its destructor
// wait for that thread for ever: the view of the section, its copy, the handles and the thread
// leaked, and the module could never be unloaded.
TEST_P(CameraCallOut, LastReleaseOnTheStreamingThreadFreesEverything) {
    // The first camera only warms up the process (the allocator's first use, the section).
    pin->Disconnect();
    sink.Disconnect();
    pin.reset();
    camera.reset();
    sink.DropAllocators();
    ASSERT_EQ(qz_test::Dll().canUnloadNow(), S_OK);
    const int handles = CountHandles();
    const int views = CountMappedViews();

    ASSERT_TRUE(Open());
    // The call-back gets these references; the test keeps none.
    IBaseFilter* dropped = camera.get();
    IPin* droppedPin = pin.get();
    dropped->AddRef();
    droppedPin->AddRef();
    pin.reset();
    camera.reset();
    Handle thread;
    sink.Arm(GetParam(), nullptr, [&] {
        thread = Handle(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));
        sink.Disconnect();  // the downstream's reference on the pin
        droppedPin->Release();
        return dropped->Release() == 0 ? S_OK : E_FAIL;
    });
    ASSERT_EQ(dropped->Run(0), S_OK);
    ASSERT_TRUE(sink.WaitDone());
    EXPECT_EQ(sink.result, S_OK);
    ASSERT_TRUE(thread);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0) << "ends by itself";
    thread.reset();
    EXPECT_EQ(qz_test::Dll().canUnloadNow(), S_OK);
    sink.DropAllocators();
    EXPECT_EQ(CountHandles(), handles) << "the camera's handles and its thread's are closed";
    EXPECT_EQ(CountMappedViews(), views) << "the view of the section is unmapped";
}

INSTANTIATE_TEST_SUITE_P(Where, CameraCallOut,
                         ::testing::Values(CallOut::Receive, CallOut::GetBuffer),
                         [](const auto& info) { return std::string(CallOutName(info.param)); });

}  // namespace
}  // namespace qz_test

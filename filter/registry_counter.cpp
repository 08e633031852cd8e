#include "filter/registry_counter.h"

#include "filter/usage_counter.h"
#include "include/qz_writer.h"
#include "win32/owners.h"

namespace {

class RegistryCounterStore final : public qz::CounterStore {
  public:
    RegistryCounterStore() noexcept = default;
    RegistryCounterStore(const RegistryCounterStore&) = delete;
    RegistryCounterStore& operator=(const RegistryCounterStore&) = delete;
    ~RegistryCounterStore() = default;

    bool Open() override {
        return m_key.Open(HKEY_CURRENT_USER, kUsageCounterKey, KEY_READ | KEY_WRITE) ==
               ERROR_SUCCESS;
    }

    bool Lock() override {
        m_mutex.reset(qz_create_named_mutex(kUsageCounterMutexName));
        if (!m_mutex) return false;
        // An abandoned mutex is ours now; its last holder died between registry calls, which
        // leaves the value as consistent as any single write does.
        const DWORD wait = WaitForSingleObject(m_mutex.get(), kUsageCounterLockWaitMs);
        return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }

    void Unlock() override { ReleaseMutex(m_mutex.get()); }

    uint32_t Read() override {
        DWORD value = 0;
        ULONG bytes = sizeof(value);
        // The stored type is not looked at, only that exactly four bytes came back: a longer
        // value leaves the buffer undefined and a shorter one would be half a number.
        if (m_key.QueryValue(kUsageCounterValue, nullptr, &value, &bytes) != ERROR_SUCCESS ||
            bytes != sizeof(value)) {
            return 0;
        }
        return value;
    }

    void Write(uint32_t value) override {
        const DWORD data = value;
        m_key.SetValue(kUsageCounterValue, REG_DWORD, &data, sizeof(data));
    }

    void Close() override { m_key.Close(); }

  private:
    CRegKey m_key;
    qz::UniqueHandle m_mutex;  // none until Lock
};

void Update(qz::CounterChange change) noexcept {
    RegistryCounterStore store;
    qz::UpdateUsageCounter(store, change);
}

}  // namespace

void RaiseUsageCounter() noexcept {
    Update(qz::CounterChange::Raise);
}

void LowerUsageCounter() noexcept {
    Update(qz::CounterChange::Lower);
}

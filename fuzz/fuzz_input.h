// Reads the fixed little-endian layout of a fuzz input: numbers first, raw bytes last, so the
// seeds in corpus/ can be written by hand (make_corpus.py). Past the end every number reads 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qz_fuzz {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    template <class T>
    T Take() {
        T value{};
        const size_t n = m_size - m_used < sizeof(T) ? m_size - m_used : sizeof(T);
        if (n != 0) std::memcpy(&value, m_data + m_used, n);
        m_used += n;
        return value;
    }
    const uint8_t* Rest() const { return m_data + m_used; }
    size_t RestSize() const { return m_size - m_used; }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_used = 0;
};

// A finding: the sanitisers see it as a crash with the input that caused it.
[[noreturn]] inline void Fault() {
    __builtin_trap();
}

inline void Check(bool holds) {
    if (!holds) Fault();
}

}  // namespace qz_fuzz

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace subprocess::details {

// A null-terminated array of heap copies of zero-terminated strings, as
// posix_spawn takes the argument list and the environment. Owns the copies and
// frees them when destroyed. Allocates; raises std::bad_alloc.
class cstring_vector {
public:
    cstring_vector() : m_items{nullptr} {}
    ~cstring_vector();
    cstring_vector(const cstring_vector&) = delete;
    cstring_vector& operator=(const cstring_vector&) = delete;

    // Appends a copy of text.
    void push_back(const std::string& text);

    // The strings followed by a null entry; valid while the vector lives unchanged.
    char** data() { return m_items.data(); }
    // Number of strings (the null entry not counted).
    std::size_t size() const { return m_items.size() - 1; }

private:
    std::vector<char*> m_items; // always ends in nullptr
};

} // namespace subprocess::details

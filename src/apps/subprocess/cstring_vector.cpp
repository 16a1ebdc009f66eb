/*
 * Builds the null-terminated array for posix_spawn, one owned heap copy per string.
 */
#include "apps/subprocess/cstring_vector.h"

#include <cstring>

namespace subprocess::details {

cstring_vector::~cstring_vector()
{
    for (char* item : m_items)
        delete[] item;
}

void cstring_vector::push_back(const std::string& text)
{
    // Reserving and allocating come before any entry changes, so a std::bad_alloc leaves the array
    // intact and still null-terminated.
    m_items.reserve(m_items.size() + 1);
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    m_items.back() = copy;
    m_items.push_back(nullptr); // cannot throw: the room was reserved
}

} // namespace subprocess::details

/*
 * Forwards printf-style lines to the shared Log instance, with one function template for each of
 * three levels. The specifiers in the format must match the arguments, since both pass through
 * unchanged.
 */
#pragma once

#include <string>

#include "foundation/Log.h"

namespace Velkor::Hardware::CanOpenLog {

// printf-style lines of the CANopen protocol at one level.
template <typename... Args>
void Info(const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(Logging::INFO, format, args...);
}

template <typename... Args>
void Warn(const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(Logging::WARN, format, args...);
}

template <typename... Args>
void Error(const std::string& format, const Args&... args)
{
    Log::instance()->addInternal(Logging::ERROR, format, args...);
}

} // namespace Velkor::Hardware::CanOpenLog

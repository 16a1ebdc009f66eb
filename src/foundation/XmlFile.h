#pragma once

#include <string>

#include <tinyxml2.h>

namespace Filesystem {

// Loads an XML file into doc through ReadRegularFile, in place of
// tinyxml2::XMLDocument::LoadFile (which opens anything, blocks on a FIFO,
// reads a device without end and leaves its descriptor to started programs).
// Returns what LoadFile would: XML_SUCCESS, XML_ERROR_FILE_NOT_FOUND for a
// missing file, XML_ERROR_FILE_COULD_NOT_BE_OPENED for one that cannot be
// opened or is no regular file (logged at ERROR), XML_ERROR_FILE_READ_ERROR on
// a read error or above the size cap (logged at ERROR), else the parse result.
// Allocates; never blocks on a special file.
tinyxml2::XMLError LoadXmlFile(tinyxml2::XMLDocument& doc, const std::string& path);

} // namespace Filesystem

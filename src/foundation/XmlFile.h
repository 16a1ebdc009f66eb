#pragma once

#include <string>

#include <tinyxml2.h>

#include "foundation/Filesystem.h"

namespace Filesystem {

// Loads an XML file into doc through ReadRegularFile, in place of
// tinyxml2::XMLDocument::LoadFile (which opens anything, blocks on a FIFO,
// reads a device without end and leaves its descriptor to started programs).
// Returns what LoadFile would: XML_SUCCESS, XML_ERROR_FILE_NOT_FOUND for a
// missing file, XML_ERROR_FILE_COULD_NOT_BE_OPENED for one that cannot be
// opened or is no regular file (logged at ERROR), XML_ERROR_FILE_READ_ERROR on
// a read error or above the size cap (logged at ERROR), else the parse result.
// Allocates; never blocks on a special file. With Links::Refuse a symbolic
// link in the file's place is not followed (XML_ERROR_FILE_COULD_NOT_BE_OPENED).
tinyxml2::XMLError LoadXmlFile(tinyxml2::XMLDocument& doc, const std::string& path, Links links = Links::Follow);

} // namespace Filesystem

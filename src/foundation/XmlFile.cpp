/*
 * Reads the whole file into memory under a size cap, parses it from there, and turns a failed read
 * into a tinyxml2 error code.
 */
#include "foundation/XmlFile.h"

#include "foundation/Filesystem.h"

namespace Filesystem {

tinyxml2::XMLError LoadXmlFile(tinyxml2::XMLDocument& doc, const std::string& path, Links links)
{
    // Cleared first, so a failed read does not leave an earlier document's content behind.
    doc.Clear();
    std::string content;
    switch (ReadRegularFile(path, content, MAX_READ_FILE_BYTES, links)) {
    case ReadStatus::Ok:
        return doc.Parse(content.data(), content.size());
    case ReadStatus::Missing:
        return tinyxml2::XML_ERROR_FILE_NOT_FOUND;
    case ReadStatus::NotOpened:
    case ReadStatus::NotRegular:
        return tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    case ReadStatus::TooLarge:
    case ReadStatus::ReadFailed:
        break;
    }
    return tinyxml2::XML_ERROR_FILE_READ_ERROR;
}

} // namespace Filesystem

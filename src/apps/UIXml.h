#pragma once

#include <deque>
#include <memory>
#include <string>

#include <tinyxml2.h>

// Reading an app's "ui.xml" document. No state, no lock: the caller holds the
// app's UI lock while the document is shared.
namespace Velkor::Apps {

// Every element of the document whose "name" attribute equals name, in the
// order of a depth-first walk that visits the children of each node from the
// last to the first. An empty name gives an empty list. doc must not be null.
std::deque<tinyxml2::XMLElement*> QueryXmlUIElements(const std::shared_ptr<tinyxml2::XMLDocument>& doc,
                                                     const std::string& name);

// The parser takes some malformed files (text and a stray closing tag after
// the root element) whose printed text it cannot read again; clients would
// get a definition that does not parse. Such a document is refused like a
// file that could not be read: it is parsed again from its printed text and
// so holds that parse error (Error() true). True when refused; a document
// that already holds an error is left as it is.
bool RefuseUnprintableDocument(tinyxml2::XMLDocument& doc);

// A true/false attribute of "ui.xml": "true" or "false" in any letter case;
// a missing attribute (null) or any other text (also "1" and "0") gives
// defaultValue.
bool ParseBool(const char* text, bool defaultValue);

} // namespace Velkor::Apps

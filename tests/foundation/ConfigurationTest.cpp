/*
 * Checks how an XML file becomes a tree of named nodes with text parameters, and how that text is
 * converted to the type asked for. Loading from a file gives an unnamed root at depth 0 with the
 * document element below it at depth 1, so the tests first fetch App through GetSubConfig. The
 * failure tests compare exception types and messages, which name the file, node or parameter
 * concerned. The others cover the XML error texts, the conversions, the printed tree and building
 * from a single element.
 */
#include "foundation/Configuration.h"

#include "support/SpecialFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

using Velkor::Configuration::Configuration;
using Velkor::Configuration::FromString;
using Velkor::Configuration::XMLErrorToString;

namespace {

// The comment and the loose text are there to be ignored: neither may appear as a node. Function
// occurs twice, to test children that share a name.
const char* const APP_XML = R"(<?xml version="1.0"?>
<!-- app description -->
<App version="2" name="Demo">
  some text
  <Function name="a"/>
  <Ui/>
  <Function name="b"><Arg type="int"/></Function>
</App>
)";

class ConfigurationTest : public VelkorTest::TempDirTest {
};

} // namespace

TEST_F(ConfigurationTest, LoadsTreeFromFile)
{
    const auto root = Configuration::LoadFromXMLFile(tmp.Write("vkapp.xml", APP_XML));
    EXPECT_EQ(root->GetName(), "");
    EXPECT_EQ(root->GetDepth(), 0u);
    EXPECT_TRUE(root->GetParameters().empty());
    // Only App counts as a child; the XML declaration and the comment beside it do not.
    ASSERT_EQ(root->GetSubConfigs().size(), 1u);

    const auto apps = root->GetSubConfig("App");
    ASSERT_EQ(apps.size(), 1u);
    const auto& app = *apps[0];
    EXPECT_EQ(app.GetName(), "App");
    EXPECT_EQ(app.GetDepth(), 1u);
    EXPECT_EQ(app.GetParameters(), (Configuration::Parameters{{"name", "Demo"}, {"version", "2"}}));
    EXPECT_EQ(app.GetParameter<std::string>("name"), "Demo");
    // The same text "2" is read as an int here and as a double next: the caller picks the type at
    // each request.
    EXPECT_EQ(app.GetParameter<int>("version"), 2);
    EXPECT_DOUBLE_EQ(app.GetParameter<double>("version"), 2.0);

    const auto functions = app.GetSubConfig("Function");
    // Children of the same name come back in document order.
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[0]->GetParameter<std::string>("name"), "a");
    EXPECT_EQ(functions[1]->GetParameter<std::string>("name"), "b");
    EXPECT_EQ(functions[1]->GetDepth(), 2u);
    EXPECT_EQ(functions[1]->GetSubConfig("Arg").at(0)->GetDepth(), 3u);
    EXPECT_EQ(app.GetSubConfig("Ui").size(), 1u);
    // An unknown name gives an empty list, not an exception. Names are case-sensitive, so
    // "function" finds neither Function node.
    EXPECT_TRUE(app.GetSubConfig("Absent").empty());
    EXPECT_TRUE(app.GetSubConfig("function").empty());
}

TEST_F(ConfigurationTest, MissingParameterNamesNodeAndParameter)
{
    // The loaded root is not kept, so the App node has to stay usable without it.
    const auto app = Configuration::LoadFromXMLFile(tmp.Write("vkapp.xml", APP_XML))->GetSubConfig("App")[0];
    try {
        // The file has "version" in lower case, so parameter names are case-sensitive too.
        app->GetParameter<std::string>("Version");
        FAIL() << "no exception";
    } catch (const Configuration::ParameterNotFoundException& e) {
        EXPECT_STREQ(e.what(), "Configuration \"App\" does not contain parameter \"Version\"!");
        EXPECT_EQ(e.GetParameter(), "Version");
    }
    // A parameter that does not convert passes the conversion's exception on.
    EXPECT_THROW(app->GetParameter<int>("name"), std::invalid_argument);
    // Only the message is built here, as GetSubConfig does not throw for a missing child.
    EXPECT_EQ(Configuration::ConfigurationNotFoundException::CreateErrorMessage("Ui2", *app),
              "Configuration \"App\" does not contain sub configuration \"Ui2\"!");
}

TEST_F(ConfigurationTest, UnreadableFilesThrowWithReason)
{
    const auto missing = tmp / "absent.xml";
    try {
        Configuration::LoadFromXMLFile(missing);
        FAIL() << "no exception";
    } catch (const Configuration::ConfigurationException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not read config file from path \"" + missing.string() + "\". Error: file not found");
    }

    // A FIFO, a folder or a link to /dev/zero returns at once.
    const std::filesystem::path special = tmp / "special.xml";
    for (const VelkorTest::SpecialFile kind : VelkorTest::SpecialFiles()) {
        SCOPED_TRACE(VelkorTest::SpecialFileName(kind));
        VelkorTest::MakeSpecialFile(special, kind);
        try {
            Configuration::LoadFromXMLFile(special);
            // Unlike FAIL, this does not leave the test function, so the remaining kinds are still
            // tried.
            ADD_FAILURE() << "no exception";
        } catch (const Configuration::ConfigurationException& e) {
            EXPECT_EQ(std::string(e.what()), "Could not read config file from path \"" + special.string() +
                                                 "\". Error: file could not be opened");
        }
    }

    // A relative path is reported as the absolute one.
    try {
        Configuration::LoadFromXMLFile("no-such-dir/x.xml");
        FAIL() << "no exception";
    } catch (const Configuration::ConfigurationException& e) {
        const std::string expected = "\"" + (std::filesystem::current_path() / "no-such-dir/x.xml").string() + "\"";
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }

    // In the first case </App> meets the still open Function, and in the last App is never closed;
    // both count as mismatched. In the third the quote is never closed, so the attribute's value
    // has no end.
    const struct {
        const char* content;
        const char* reason;
    } cases[] = {
        {"<App><Function></App>", "error mismatched element"},
        {"", "error empty document"},
        {"<App name=\"x></App>", "error parsing attribute"},
        {"<App>", "error mismatched element"},
    };
    for (const auto& c : cases) {
        try {
            Configuration::LoadFromXMLFile(tmp.Write("bad.xml", c.content));
            ADD_FAILURE() << "no exception for " << c.content;
        } catch (const Configuration::ConfigurationException& e) {
            // Searches for the reason right after ". Error: ", so the path before it and any text
            // after it are left open.
            EXPECT_NE(std::string(e.what()).find(std::string(". Error: ") + c.reason), std::string::npos)
                << e.what();
        }
    }
}

TEST(ConfigurationXMLErrorTest, EveryCodeHasItsText)
{
    using namespace tinyxml2;
    // Codes without a text of their own fall back to "unknown xml error". Two of them are compiled
    // in only for library versions that define them. The last one matches no code: the
    // enumeration's values need five bits, so 31 can still be cast into it.
    const struct {
        XMLError code;
        const char* text;
    } cases[] = {
        {XML_SUCCESS, "no error"},
        {XML_NO_ATTRIBUTE, "no attribute found"},
        {XML_WRONG_ATTRIBUTE_TYPE, "wrong attribute type"},
        {XML_ERROR_FILE_NOT_FOUND, "file not found"},
        {XML_ERROR_FILE_COULD_NOT_BE_OPENED, "file could not be opened"},
        {XML_ERROR_FILE_READ_ERROR, "file read error"},
        {XML_ERROR_PARSING_ELEMENT, "xml parsing error"},
        {XML_ERROR_PARSING_ATTRIBUTE, "error parsing attribute"},
        {XML_ERROR_PARSING_TEXT, "error parsing text"},
        {XML_ERROR_PARSING_CDATA, "error parsing cdata"},
        {XML_ERROR_PARSING_COMMENT, "error parsing comment"},
        {XML_ERROR_PARSING_DECLARATION, "error parsing declaration"},
        {XML_ERROR_PARSING_UNKNOWN, "error parsing"},
        {XML_ERROR_EMPTY_DOCUMENT, "error empty document"},
        {XML_ERROR_MISMATCHED_ELEMENT, "error mismatched element"},
        {XML_ERROR_PARSING, "error parsing xml"},
        {XML_CAN_NOT_CONVERT_TEXT, "can't convert to text"},
        {XML_NO_TEXT_NODE, "node is not text"},
#if TINYXML2_MAJOR_VERSION >= 6
        {XML_ELEMENT_DEPTH_EXCEEDED, "unknown xml error"},
        {XML_ERROR_COUNT, "unknown xml error"},
#endif
        // The highest value the enumeration can hold.
        {static_cast<XMLError>(31), "unknown xml error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XMLErrorToString(c.code), c.text) << static_cast<int>(c.code);
}

TEST(ConfigurationFromStringTest, ConvertsOrThrows)
{
    // Only these spellings are accepted, and the whole text must match: unlike numbers, a boolean
    // may have no spaces around it.
    for (const char* text : {"TRUE", "True", "true", "1"})
        EXPECT_TRUE(FromString<bool>(text)) << text;
    for (const char* text : {"FALSE", "False", "false", "0"})
        EXPECT_FALSE(FromString<bool>(text)) << text;
    for (const char* text : {" true", "yes", "", "true ", "2"}) {
        try {
            FromString<bool>(text);
            ADD_FAILURE() << "no exception for '" << text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("\"") + text + "\" is not convertable to boolean");
        }
    }

    // Spaces around an integer are allowed, but any other leftover is refused: "3.7" would stop at
    // the dot, "1e3" at the e and "0x10" at the x.
    EXPECT_EQ(FromString<int>("  42 "), 42);
    EXPECT_EQ(FromString<int>("-7"), -7);
    for (const char* text : {"x", "", "  42xyz", "12abc", "3.7", "1e3", "0x10"})
        EXPECT_THROW(FromString<int>(text), std::invalid_argument) << text;
    // Well-formed but too large for an int, so the exception differs from the one for text that is
    // no number.
    EXPECT_THROW(FromString<int>("99999999999"), std::out_of_range);
    // The largest long must survive, which a detour through a narrower type would break.
    EXPECT_EQ(FromString<long>(std::to_string(LONG_MAX)), LONG_MAX);
    EXPECT_THROW(FromString<long>("x"), std::invalid_argument);
    // Floats are read less strictly than integers: 1.5e2 is 150 and the trailing m is ignored,
    // where "12abc" fails as an int.
    EXPECT_FLOAT_EQ(FromString<float>(" 1.5e2m"), 150.0f);
    EXPECT_THROW(FromString<float>("1e999"), std::out_of_range);
    EXPECT_DOUBLE_EQ(FromString<double>("-0.25"), -0.25);
    EXPECT_THROW(FromString<double>("abc"), std::invalid_argument);
    EXPECT_EQ(FromString<std::string>(" as is "), " as is ");
}

TEST_F(ConfigurationTest, PrintsIndentedTree)
{
    const auto root = Configuration::LoadFromXMLFile(tmp.Write("vkapp.xml", APP_XML));
    std::ostringstream out;
    out << *root;
    // The root has no name, so the text starts with an empty line. Nodes are indented by 4 * depth
    // - 2 columns: App at depth 1 by 2, Function by 6 and Arg by 10, with parameters two columns
    // further in. Ui has neither parameters nor children and prints only its name. The name comes
    // before the version, the reverse of the file.
    EXPECT_EQ(out.str(),
              "\n"
              "sub configs:\n"
              "  - App\n"
              "    - name=Demo\n"
              "    - version=2\n"
              "    sub configs:\n"
              "      - Function\n"
              "        - name=a\n"
              "      - Function\n"
              "        - name=b\n"
              "        sub configs:\n"
              "          - Arg\n"
              "            - type=int\n"
              "      - Ui\n");
}

TEST(ConfigurationInitTest, BuildsFromElementAndRefusesNull)
{
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<Root a=\"1\" a2=\"x\"><Child/></Root>"), tinyxml2::XML_SUCCESS);
    // Here the element itself becomes the returned node, with no unnamed root above it. The given
    // depth is its own and children count up from there, so Child gets 6.
    const auto config = Configuration::InitFromXML(document.RootElement(), 5);
    EXPECT_EQ(config->GetName(), "Root");
    EXPECT_EQ(config->GetDepth(), 5u);
    EXPECT_EQ(config->GetParameter<int>("a"), 1);
    EXPECT_EQ(config->GetSubConfig("Child").at(0)->GetDepth(), 6u);
    EXPECT_THROW(Configuration::InitFromXML(nullptr, 0), std::invalid_argument);
}

// Loading an app from its "vkapp.xml", its raw configuration text, and call
// instances built from program elements.

#include "apps/App.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/ThrownText.h"

using Velkor::Apps::App;
using namespace AppTest;
namespace Logging = Velkor::Logging;

namespace {

// Checks what an App makes of XML text, once when it is loaded and once when a program element
// asks for a call. Load() passes the text through App::FromConfig with a directory below the
// test's temporary one, and relative executable paths are resolved against that directory. Loading
// tolerates some mistakes by logging and skipping the faulty part, while others throw or give a
// null pointer. Turning a program element into an instance throws on bad values, with the
// exception type telling a range error from other invalid input. Two tables list the cases with
// their exact texts.
class AppConfigTest : public VelkorTest::TempDirTest {
protected:
    std::filesystem::path Dir() const { return tmp / "demo"; }

    std::shared_ptr<App> Load(const std::string& xml) { return App::FromConfig(AppConfig(Dir(), xml), Dir().string()); }
};

} // namespace

TEST_F(AppConfigTest, LoadsExecutablesAndFunctionDefinitions)
{
    // Holds one executable twice, the function "f" twice, a parameter of each type and a function
    // with nothing in it, so that merging and defaults show in one load.
    const auto app = Load(R"(<App name="demo">
  <executable path="bin/run"/>
  <executable path="/opt/tool/run"/>
  <executable path="bin/run"/>
  <function name="f" label="Move" ui_hint="slider">
    <parameter name="b" type="bool"/>
    <parameter name="i" type="int64"/>
    <parameter name="d" type="double"/>
    <parameter name="s" type="string"/>
    <parameter name="v" type="vector3"/>
    <parameter name="c" type="cartesian"/>
  </function>
  <function name="f" label="second"><parameter name="x" type="bool"/></function>
  <function name="g"/>
</App>)");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->GetName(), "demo");
    EXPECT_EQ(app->GetDirectory(), Dir().string());

    const auto executables = app->GetExecutableStates();
    // Three entries give two states, because the repeated "bin/run" counts once.
    ASSERT_EQ(executables.size(), 2u);
    // An absolute path is kept as written, and it comes first here although the XML names it
    // second. Callers can't count on file order.
    EXPECT_EQ(executables[0].path, "/opt/tool/run");
    EXPECT_EQ(executables[1].path, Dir().string() + "/bin/run");
    EXPECT_FALSE(executables[0].started);

    // The second "f" is dropped rather than merged or put in place of the first: the label stays
    // "Move" and there are six parameters, not one.
    ASSERT_EQ(app->GetFunctions().size(), 2u);
    const velkorapp::AppFunction& f = app->GetFunctions().at("f");
    EXPECT_EQ(f.label(), "Move");
    EXPECT_EQ(f.ui_hint(), "slider");
    EXPECT_EQ(f.call_id(), 0);
    ASSERT_EQ(f.parameters_size(), 6);
    using P = velkorapp::AppFunction_Parameter;
    // The type of a parameter is carried only by which value member is set. The case must
    // therefore be set at load even though the value is still a default such as 0 or false.
    const P::ValueCase cases[] = {P::kBoolValue,   P::kInt64Value,   P::kDoubleValue,
                                  P::kStringValue, P::kVector3Value, P::kCartesianValue};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(f.parameters(i).value_case(), cases[i]) << f.parameters(i).name();
    EXPECT_EQ(f.parameters(0).name(), "b");
    EXPECT_FALSE(f.parameters(0).bool_value());
    EXPECT_EQ(f.parameters(1).int64_value(), 0);
    EXPECT_EQ(f.parameters(2).double_value(), 0.0);
    EXPECT_EQ(f.parameters(3).string_value(), "");
    // The vector is present but none of its fields is set, which prints as empty text.
    EXPECT_EQ(f.parameters(4).vector3_value().ShortDebugString(), "");
    EXPECT_EQ(f.parameters(5).cartesian_value().data_size(), 0);

    const velkorapp::AppFunction& g = app->GetFunctions().at("g");
    EXPECT_EQ(g.parameters_size(), 0);
    EXPECT_EQ(g.label(), "");
}

TEST_F(AppConfigTest, AnAppWithoutExecutablesStartsNoProcess)
{
    const auto app = Load(R"(<App name="demo"/>)");
    ASSERT_NE(app, nullptr);
    LogCollector log;
    app->Start();
    // Waits for the line instead of reading the log once, since a monitor thread is involved and
    // the line need not be there when Start() returns.
    EXPECT_TRUE(log.WaitFor(Logging::INFO, "Started monitor thread for App \"demo\"."));
    EXPECT_TRUE(app->IsRunning());
    app->Stop();
    EXPECT_FALSE(app->IsRunning());
    // Looks through the whole log, so a message about starting, stopping or missing an executable
    // would fail the test.
    for (const auto& entry : log.Entries())
        EXPECT_EQ(entry.text.find("executable"), std::string::npos) << entry.text;
}

TEST_F(AppConfigTest, LoadingErrors)
{
    const std::string d = Dir().string();
    // A row has either a thrown text or the state after loading. A missing "type" costs the whole
    // function, whereas an unknown type costs only that parameter: "f" with x of type "Bool" and y
    // of type "double" loads as "f(y)". A reserved parameter name ends the load entirely, so even
    // the valid "ok" before it is lost.
    const struct {
        const char* label;
        std::string xml;
        std::string thrown;                 // "" when FromConfig returns
        std::vector<std::string> errors;    // ERROR lines, in order
        std::vector<std::string> functions; // names loaded, with their parameters "f(x,y)"
        // Number of executables left after loading: in the row with one lacking its path and one
        // valid, it is 1.
        std::size_t executables;
    } cases[] = {
        {"no name", R"(<App/>)", R"(Configuration "App" does not contain parameter "name"!)", {}, {}, 0},
        {"empty name", R"(<App name=""><executable path="run"/></App>)", "", {"App name must not be empty"}, {}, 0},
        {"executable without path",
         R"(<App name="demo"><executable/><executable path="run"/></App>)",
         "",
         {"Error while loading executable for app \"demo\" (\"" + d +
              "\"): Configuration \"executable\" does not contain parameter \"path\"!",
          "Skipping this executable"},
         {},
         1},
        {"function without name",
         R"(<App name="demo"><function label="x"/><function name="ok"/></App>)",
         "",
         {"Error while loading function from app \"demo\" (\"" + d +
          "\"): Configuration \"function\" does not contain parameter \"name\"!"},
         {"ok()"},
         0},
        {"parameter without type",
         R"(<App name="demo"><function name="f"><parameter name="x"/></function><function name="ok"/></App>)",
         "",
         {"Error while loading function from app \"demo\" (\"" + d +
          "\"): Configuration \"parameter\" does not contain parameter \"type\"!"},
         {"ok()"},
         0},
        {"parameter without name",
         R"(<App name="demo"><function name="f"><parameter type="bool"/></function></App>)",
         "",
         {"Error while loading function from app \"demo\" (\"" + d +
          "\"): Configuration \"parameter\" does not contain parameter \"name\"!"},
         {},
         0},
        {"unknown type",
         R"(<App name="demo"><function name="f"><parameter name="x" type="Bool"/><parameter name="y" type="double"/></function></App>)",
         "",
         {"Error while loading app function from config: unknown type \"Bool\" of parameter \"x\" of function \"f\""},
         {"f(y)"},
         0},
        {"reserved parameter name",
         R"(<App name="demo"><function name="ok"/><function name="f"><parameter name="Nr" type="bool"/></function></App>)",
         "Parameters can not have name 'Nr'.",
         {},
         {},
         0},
        {"reserved names compare exactly",
         R"(<App name="demo"><function name="f"><parameter name="App" type="bool"/><parameter name="Name" type="string"/></function></App>)",
         "",
         {},
         {"f(App,Name)"},
         0},
        {"slash in the name", R"(<App name="a/b"/>)", R"(App name "a/b" is not allowed)", {}, {}, 0},
        {"backslash in the name", R"(<App name="a\b"/>)", R"(App name "a\b" is not allowed)", {}, {}, 0},
        {"dots in the name", R"(<App name=".."/>)", R"(App name ".." is not allowed)", {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto config = AppConfig(Dir(), c.xml);
        // Made anew for each row, so errors logged by an earlier row can't count for this one.
        VelkorTest::LogCapture log;
        std::shared_ptr<App> app;
        const std::string thrown = VelkorTest::ThrownText([&] { app = App::FromConfig(config, d); });
        // An empty text in the table stands for a normal return, which the helper reports with a
        // marker text of its own.
        EXPECT_EQ(thrown, c.thrown.empty() ? "<nothing thrown>" : c.thrown);
        EXPECT_EQ(log.Texts(Logging::ERROR), c.errors);
        // A null app has two causes: an exception, which leaves the variable unassigned, or an
        // empty name, which is logged and returned as null. The second has no thrown text and is
        // recognised by its error line.
        if (!c.thrown.empty() || c.errors == std::vector<std::string>{"App name must not be empty"}) {
            EXPECT_EQ(app, nullptr);
            continue;
        }
        ASSERT_NE(app, nullptr);
        std::vector<std::string> functions;
        // Writes each loaded function as its name with the parameters in definition order, so one
        // comparison covers both which functions survived and which parameters they kept.
        for (const auto& [name, definition] : app->GetFunctions()) {
            std::string text = name + "(";
            for (int i = 0; i < definition.parameters_size(); ++i)
                text += (i > 0 ? "," : "") + definition.parameters(i).name();
            functions.push_back(text + ")");
        }
        // The order matters here: the names must come in the order in which the app's container
        // yields them.
        EXPECT_EQ(functions, c.functions);
        EXPECT_EQ(app->GetExecutableStates().size(), c.executables);
    }
    // The refused parameter and app names leave with their own types.
    EXPECT_THROW(
        App::FromConfig(
            AppConfig(Dir(),
                      R"(<App name="d"><function name="f"><parameter name="app" type="bool"/></function></App>)"),
            d),
        App::ParameterInvalidName);
    // Two dots are refused in the middle of a name too, not only when they are the whole name.
    EXPECT_THROW(App::FromConfig(AppConfig(Dir(), R"(<App name="x..y"/>)"), d), std::invalid_argument);
}

TEST_F(AppConfigTest, ConfigurationTextIsReadFromDiskEachTime)
{
    const auto app = Load(R"(<App name="demo"><function name="f"/></App>)");
    ASSERT_NE(app, nullptr);
    const std::string edited = R"(<App name="demo"><function name="g"/></App>)";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next line reads it.
    std::ofstream(Dir() / "vkapp.xml", std::ios::binary) << edited;
    EXPECT_EQ(app->GetConfigurationXml(), edited);
    // Reading the new text does not reload anything: "f" is still defined although the file now
    // names only "g".
    EXPECT_EQ(app->GetFunctions().count("f"), 1u); // loaded definitions stay

    const std::string expected = "Could not read app configuration file \"" + Dir().string() + "/vkapp.xml\"";
    // Also clears the path for the FIFO made below, as mkfifo fails when the name already exists.
    std::filesystem::remove(Dir() / "vkapp.xml");
    EXPECT_EQ(VelkorTest::ThrownText<std::runtime_error>([&] { app->GetConfigurationXml(); }), expected);

    // A FIFO in its place is refused at once instead of blocking the reader.
    ASSERT_EQ(::mkfifo((Dir() / "vkapp.xml").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here. If this line
    // hangs, the check that comes before the blocking open has been lost.
    EXPECT_EQ(VelkorTest::ThrownText<std::runtime_error>([&] { app->GetConfigurationXml(); }), expected);
}

TEST_F(AppConfigTest, CallInstancesFromProgramElements)
{
    // Mostly one function per type, so a row's error can only come from the parameter it is about.
    // "fs" has two strings to show their order, and "fc" has a valid number before the cartesian
    // one.
    const auto app = Load(R"(<App name="demo">
  <function name="fi"><parameter name="i" type="int64"/></function>
  <function name="fb"><parameter name="b" type="bool"/></function>
  <function name="fd"><parameter name="x" type="double"/></function>
  <function name="fs" label="L"><parameter name="s" type="string"/><parameter name="t" type="string"/></function>
  <function name="fv"><parameter name="v" type="vector3"/></function>
  <function name="fc"><parameter name="x" type="double"/><parameter name="c" type="cartesian"/></function>
</App>)");
    ASSERT_NE(app, nullptr);
    // Invalid expects std::invalid_argument and Range expects std::out_of_range. Value is for rows
    // that return an instance, and also for the row whose missing "Name" throws some other
    // exception.
    enum Outcome { Value, Invalid, Range };
    // Whole numbers must fit 32 bits although they are stored as int64: 2147483647 passes, while
    // 3000000000 and -2147483649 are out of range. Blanks around them are ignored, so " -7 " gives
    // -7, but trailing letters are refused. A double is more lenient: "2.5e1xyz" gives 25. Strings
    // keep their blanks, and an attribute for an undefined parameter, such as "Param_other", is
    // ignored.
    const struct {
        std::string element;
        Outcome outcome;
        // For an exception outside the two expected types, the text is wrapped in a "<thrown:
        // ...>" marker to keep it apart from a parameter list.
        std::string expected; // the parameters of the instance, or the error text
    } cases[] = {
        {R"(<App Name="fi" Param_i="12abc"/>)", Invalid, "Parameter 'i' value \"12abc\" is not a whole number"},
        {R"(<App Name="fi" Param_i="3.7"/>)", Invalid, "Parameter 'i' value \"3.7\" is not a whole number"},
        {R"(<App Name="fi" Param_i=" -7 "/>)", Value, R"(name: "i" int64_value: -7)"},
        {R"(<App Name="fi" Param_i="-2147483648"/>)", Value, R"(name: "i" int64_value: -2147483648)"},
        {R"(<App Name="fi" Param_i="2147483647"/>)", Value, R"(name: "i" int64_value: 2147483647)"},
        {R"(<App Name="fi" Param_i="abc"/>)", Invalid, "Parameter 'i' value \"abc\" is not a whole number"},
        {R"(<App Name="fi" Param_i="3000000000"/>)", Range,
         "Parameter 'i' value \"3000000000\" is outside the 32-bit range"},
        {R"(<App Name="fi" Param_i="-2147483649"/>)", Range,
         "Parameter 'i' value \"-2147483649\" is outside the 32-bit range"},
        {R"(<App Name="fb" Param_b="TRUE"/>)", Value, R"(name: "b" bool_value: true)"},
        {R"(<App Name="fb" Param_b="1"/>)", Value, R"(name: "b" bool_value: true)"},
        {R"(<App Name="fb" Param_b="0"/>)", Value, R"(name: "b" bool_value: false)"},
        {R"(<App Name="fb" Param_b="yes"/>)", Invalid, R"("yes" is not convertable to boolean)"},
        {R"(<App Name="fd" Param_x="2.5e1xyz" Param_other="1"/>)", Value, R"(name: "x" double_value: 25)"},
        {R"(<App Name="fd"/>)", Invalid, "Parameter 'x' is missing (expected type : 'double')."},
        {R"(<App Name="fd" Param_x="nothing"/>)", Invalid, "Parameter 'x' value \"nothing\" is not a number"},
        {R"(<App Name="fd" Param_x="1e999"/>)", Range,
         "Parameter 'x' value \"1e999\" is outside the range of a double"},
        {R"(<App Name="fs" Param_s="" Param_t=" a b "/>)", Value,
         R"(name: "s" string_value: ""|name: "t" string_value: " a b ")"},
        {R"(<App Name="fv" Param_v="1 2 3"/>)", Invalid, "Parameter 'v' has wrong type (expected type : 'Vector3')."},
        {R"(<App Name="fv"/>)", Invalid, "Parameter 'v' has wrong type (expected type : 'Vector3')."},
        {R"(<App Name="fc" Param_x="1"/>)", Invalid, "Parameter 'c' has wrong type (expected type : 'Cartesian')."},
        {R"(<App Name="g"/>)", Invalid, "'demo' has no function 'g' defined."},
        {R"(<App Nr="1"/>)", Value, "<thrown: Configuration \"App\" does not contain parameter \"Name\"!>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const auto element = Element(c.element);
        try {
            const auto instance = app->AppFunctionInstanceFromConfig(element);
            std::string parameters;
            // Joins the parameters with "|", so two strings compare as one text and a swapped
            // order or an extra parameter shows up.
            for (const auto& parameter : instance->parameters())
                parameters += (parameters.empty() ? "" : "|") + parameter.ShortDebugString();
            EXPECT_EQ(c.outcome, Value);
            EXPECT_EQ(parameters, c.expected);
            // An instance has no id of its own yet; ids are given out when a call is started.
            EXPECT_EQ(instance->call_id(), 0);
            EXPECT_EQ(instance->name(), element->GetParameters().at("Name"));
        } catch (const std::out_of_range& e) {
            // Neither of the two specific types derives from the other, so their order is free,
            // but both must stand before std::exception, which would catch them as well.
            EXPECT_EQ(c.outcome, Range);
            EXPECT_EQ(e.what(), c.expected);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.outcome, Invalid);
            EXPECT_EQ(e.what(), c.expected);
        } catch (const std::exception& e) {
            // The outcome is not checked here; the marker text alone decides. A row expecting
            // Invalid or Range that ends here fails on its text.
            EXPECT_EQ(c.expected, "<thrown: " + std::string(e.what()) + ">");
        }
    }
    // The label comes from the definition, not from the program element. Both strings are given as
    // empty because an empty value counts as present.
    EXPECT_EQ(app->AppFunctionInstanceFromConfig(Element(R"(<App Name="fs" Param_s="" Param_t=""/>)"))->label(), "L");
    // A vector can't be given as an attribute, so leaving it out is reported as a wrong type, not
    // as a missing parameter.
    EXPECT_THROW(app->AppFunctionInstanceFromConfig(Element(R"(<App Name="fv"/>)")), App::ParameterInvalidType);
    // A double can be given as text, so its absence does count as missing. The table above also
    // needs this type to be a std::invalid_argument, since its handler catches the same case
    // there.
    EXPECT_THROW(app->AppFunctionInstanceFromConfig(Element(R"(<App Name="fd"/>)")), App::ParameterMissing);
    EXPECT_THROW(app->AppFunctionInstanceFromConfig(Element(R"(<App Name="g"/>)")), App::FunctionNotDefined);
}

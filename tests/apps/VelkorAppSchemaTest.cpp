// The app-interface schema as apps see it: descriptors, method paths and wire forms.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "velkorapp.grpc.pb.h"
#include "velkorapp.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Pins the compiled protobuf schema and its gRPC service against tables written out by hand, so a
// renamed, renumbered, reordered or retyped element fails a test. The descriptor tests start from
// the file descriptor returned here, which is reached through one generated message, and walk it
// in step with the rows of Messages() and Enums(). Order matters in both tables, because rows are
// matched to descriptors by position as well as by name. The path test starts a real server on the
// loopback interface and calls it by plain path strings, with the position of a path as the link
// to the handler it must reach. The last test checks encoded bytes and round trips that
// descriptors alone cannot show.
const FileDescriptor* Schema()
{
    return velkorapp::AppAction::descriptor()->file();
}

// One field as declared: label "optional", "repeated" or ""; type the scalar's
// name or the full name of the message or enumeration; oneof "" for none.
struct FieldRow {
    const char* name;
    // The field number, which forms the wire tag together with the wire type. It is independent of
    // the position in the row: Event lists ui_updates (10) before disconnect_request (3).
    int number;
    const char* type;
    const char* label;
    // Holds only oneofs written in the schema. The hidden oneof that protobuf creates for a proto3
    // "optional" field does not count, so is_visible has "" here.
    const char* oneof;
};

// An empty field list is a real expectation, not a gap: SetProgramVariablesResponse must have no
// fields at all. The full name includes the package and any parent messages, since the descriptor
// pool is searched with it.
struct MessageRow {
    const char* fullName;
    std::vector<FieldRow> fields;
};

// Every message in declaration order, top level first, then the nested ones.
const std::vector<MessageRow>& Messages()
{
    // Built once on first use and alive until the program ends, so the returned reference stays
    // valid. A new message needs its row at the right position, because the whole list of names is
    // compared in order. Fields also stand in declaration order rather than by number.
    static const std::vector<MessageRow> messages = {
        {"velkorapp.RobotStateRequest", {{"app_name", 1, "string", "", ""}}},
        {"velkorapp.ProgramVariablesRequest",
         {{"app_name", 1, "string", "", ""}, {"variable_names", 2, "string", "repeated", ""}}},
        {"velkorapp.SetProgramVariablesRequest",
         {{"app_name", 1, "string", "", ""}, {"variables", 2, "velkorapp.ProgramVariable", "repeated", ""}}},
        {"velkorapp.SetProgramVariablesResponse", {}},
        {"velkorapp.GetTCPRequest", {{"app_name", 1, "string", "", ""}}},
        {"velkorapp.Vector3", {{"x", 1, "double", "", ""}, {"y", 2, "double", "", ""}, {"z", 3, "double", "", ""}}},
        {"velkorapp.Matrix44", {{"data", 1, "double", "repeated", ""}}},
        {"velkorapp.DIn",
         {{"id", 1, "uint32", "", ""},
          {"name", 2, "string", "", ""},
          {"state", 3, "velkorapp.DIOState", "", ""},
          {"function", 10, "velkorapp.DInSpecialFunction", "", ""}}},
        {"velkorapp.DOut",
         {{"id", 1, "uint32", "", ""},
          {"name", 2, "string", "", ""},
          {"state", 3, "velkorapp.DIOState", "", ""},
          {"target_state", 4, "velkorapp.DIOState", "", ""},
          {"function", 10, "velkorapp.DOutSpecialFunction", "", ""}}},
        {"velkorapp.Joint",
         {{"id", 1, "uint32", "", ""},
          {"name", 2, "string", "", ""},
          {"position", 3, "velkorapp.Joint.JointPosition", "", ""},
          {"state", 5, "velkorapp.HardwareState", "", ""}}},
        {"velkorapp.RobotState",
         {{"tcp", 3, "velkorapp.Matrix44", "", ""},
          {"joints", 4, "velkorapp.Joint", "repeated", ""},
          {"DIns", 5, "velkorapp.DIn", "repeated", ""},
          {"DOuts", 6, "velkorapp.DOut", "repeated", ""}}},
        {"velkorapp.DropdownState",
         {{"options", 1, "string", "repeated", ""}, {"selected_option", 2, "string", "", ""}}},
        {"velkorapp.TextfieldState", {{"current_text", 1, "string", "", ""}}},
        {"velkorapp.NumberfieldState", {{"current_number", 1, "double", "", ""}}},
        {"velkorapp.ImageState",
         {{"image_data", 1, "velkorapp.ImageState.ImageData", "optional", ""},
          {"clicked_at", 2, "velkorapp.ImageState.ClickedAt", "optional", ""}}},
        {"velkorapp.AppUIElement",
         {{"element_name", 1, "string", "", ""},
          {"state", 3, "velkorapp.AppUIElement.AppUIState", "", ""},
          {"is_visible", 4, "bool", "optional", ""}}},
        {"velkorapp.AppFunction",
         {{"name", 1, "string", "", ""},
          {"call_id", 2, "int64", "", ""},
          {"parameters", 3, "velkorapp.AppFunction.Parameter", "repeated", ""},
          {"label", 9, "string", "", ""},
          {"ui_hint", 10, "string", "", ""}}},
        {"velkorapp.Event",
         {{"function", 2, "velkorapp.AppFunction", "", ""},
          {"ui_updates", 10, "velkorapp.AppUIElement", "repeated", ""},
          {"disconnect_request", 3, "velkorapp.Event.DisconnectRequest", "optional", ""}}},
        {"velkorapp.ProgramVariable",
         {{"name", 1, "string", "", ""},
          {"number", 2, "double", "", "value"},
          {"position", 3, "velkorapp.ProgramVariable.ProgramVariablePosition", "", "value"}}},
        {"velkorapp.AppAction",
         {{"app_name", 1, "string", "", ""},
          {"set_variables", 2, "velkorapp.ProgramVariable", "repeated", ""},
          {"done_functions", 5, "int64", "repeated", ""},
          {"ui_changes", 10, "velkorapp.AppUIElement", "repeated", ""},
          {"request_ui_state", 11, "string", "repeated", ""}}},
        // Nested, each in its parent's declaration order.
        {"velkorapp.Joint.JointPosition",
         {{"position", 1, "double", "", ""}, {"target_position", 2, "double", "", ""}}},
        {"velkorapp.ImageState.ImageData",
         {{"encoding", 1, "velkorapp.ImageState.ImageData.ImageEncoding", "", ""},
          {"data", 2, "bytes", "", ""},
          {"width", 3, "uint32", "", ""},
          {"height", 4, "uint32", "", ""}}},
        {"velkorapp.ImageState.ClickedAt",
         {{"is_clicked", 1, "velkorapp.ButtonState", "", ""},
          {"x", 2, "double", "", ""},
          {"y", 3, "double", "", ""}}},
        {"velkorapp.AppUIElement.AppUIState",
         {{"button_state", 1, "velkorapp.ButtonState", "", "state"},
          {"checkbox_state", 2, "velkorapp.CheckboxState", "", "state"},
          {"dropdown_state", 3, "velkorapp.DropdownState", "", "state"},
          {"textfield_state", 4, "velkorapp.TextfieldState", "", "state"},
          {"numberfield_state", 5, "velkorapp.NumberfieldState", "", "state"},
          {"image_state", 6, "velkorapp.ImageState", "", "state"}}},
        {"velkorapp.AppFunction.Parameter",
         {{"name", 1, "string", "", ""},
          {"bool_value", 2, "bool", "", "value"},
          {"int64_value", 3, "int64", "", "value"},
          {"double_value", 4, "double", "", "value"},
          {"string_value", 5, "string", "", "value"},
          {"vector3_value", 6, "velkorapp.Vector3", "", "value"},
          {"cartesian_value", 7, "velkorapp.Matrix44", "", "value"}}},
        {"velkorapp.Event.DisconnectRequest", {{"reason", 1, "string", "", ""}}},
        {"velkorapp.ProgramVariable.ProgramVariablePosition",
         {{"robot_joints", 1, "velkorapp.ProgramVariable.ProgramVariablePosition.Joints", "", "value"},
          {"cartesian", 2, "velkorapp.Matrix44", "", "value"},
          {"both", 3, "velkorapp.ProgramVariable.ProgramVariablePosition.CartAndJoints", "", "value"},
          {"external_joints", 4, "double", "repeated", ""}}},
        {"velkorapp.ProgramVariable.ProgramVariablePosition.Joints", {{"joints", 1, "double", "repeated", ""}}},
        {"velkorapp.ProgramVariable.ProgramVariablePosition.CartAndJoints",
         {{"robot_joints", 1, "velkorapp.ProgramVariable.ProgramVariablePosition.Joints", "", ""},
          {"cartesian", 2, "velkorapp.Matrix44", "", ""}}},
    };
    return messages;
}

// The values are a vector of pairs and not a map, since both their order and repeated numbers
// count: ENABLED and OK are both 1 in HardwareState.
struct EnumRow {
    const char* fullName;
    std::vector<std::pair<const char*, int>> values;
};

// Top level in declaration order, then the nested one.
const std::vector<EnumRow>& Enums()
{
    // The nested enumeration has to stay the single last row. The enumeration test takes the table
    // size minus one as the number of top-level enumerations and uses the row index as the
    // descriptor index.
    static const std::vector<EnumRow> enums = {
        {"velkorapp.DIOState", {{"LOW", 0}, {"HIGH", 1}}},
        {"velkorapp.DInSpecialFunction", {{"NORMAL_DIN", 0}, {"PLC_ENABLE", 1}}},
        {"velkorapp.DOutSpecialFunction", {{"NORMAL_DOUT", 0}, {"PLC_ENABLED", 1}}},
        {"velkorapp.HardwareState",
         {{"ERROR_DEAD", 0},
          {"ENABLED", 1},
          {"OK", 1},
          {"ERROR_MOTOR_NOT_ENABLED", 2},
          {"ERROR_COMMUNICATION", 4},
          {"ERROR_OVERCURRENT", 8},
          {"ERROR_POSITION_LAG", 16},
          {"ERROR_ESTOP", 32},
          {"ERROR_DRIVER", 64},
          {"ERROR_ENCODER", 128},
          {"ERROR_OVERTEMP", 256}}},
        {"velkorapp.ButtonState", {{"NOT_CLICKED", 0}, {"CLICKED", 1}}},
        {"velkorapp.CheckboxState", {{"UNCHECKED", 0}, {"CHECKED", 1}}},
        {"velkorapp.ImageState.ImageData.ImageEncoding", {{"JPEG", 0}}},
    };
    return enums;
}

std::string TypeOf(const FieldDescriptor& field)
{
    // Messages and enumerations are handled first because type_name() would give only the generic
    // words "message" and "enum" for them. Each of the two getters returns null for a field of
    // another kind, so a double falls through both checks and yields "double".
    if (field.message_type() != nullptr)
        return field.message_type()->full_name();
    if (field.enum_type() != nullptr)
        return field.enum_type()->full_name();
    return field.type_name();
}

std::string LabelOf(const FieldDescriptor& field)
{
    if (field.is_repeated())
        return "repeated";
    // Asks for the written keyword, not for presence. A singular message field such as
    // RobotState.tcp has presence without the keyword and gets "".
    return field.has_optional_keyword() ? "optional" : "";
}

// Full names of every message (top level, then nested depth first in
// declaration order) or enumeration of the file.
std::vector<std::string> DeclaredMessages()
{
    std::vector<std::string> names;
    // Works as a queue: messages are appended at the end while the loop below reads from the
    // front, so deeper levels come after shallower ones.
    std::vector<const Descriptor*> pending;
    for (int i = 0; i < Schema()->message_type_count(); ++i) {
        names.push_back(Schema()->message_type(i)->full_name());
        pending.push_back(Schema()->message_type(i));
    }
    // The size is read again on each pass because the body appends to the vector. An index is used
    // since push_back may reallocate and would invalidate iterators. ProgramVariablePosition, for
    // example, is queued by its parent ProgramVariable, and its own Joints and CartAndJoints are
    // then added behind it.
    for (std::size_t next = 0; next < pending.size(); ++next) {
        const Descriptor* parent = pending[next];
        for (int i = 0; i < parent->nested_type_count(); ++i) {
            names.push_back(parent->nested_type(i)->full_name());
            pending.push_back(parent->nested_type(i));
        }
    }
    return names;
}

} // namespace

TEST(VelkorAppSchema, FileSettings)
{
    EXPECT_EQ(Schema()->package(), "velkorapp");
    EXPECT_EQ(Schema()->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // No imports, so every message and enumeration that a field refers to is declared in this one
    // file.
    EXPECT_EQ(Schema()->dependency_count(), 0);
}

TEST(VelkorAppSchema, EveryMessageHasExactlyItsFieldsInOrder)
{
    std::vector<std::string> expectedNames;
    for (const MessageRow& row : Messages())
        expectedNames.push_back(row.fullName);
    // Breadth-first over the nesting gives the same order as the table.
    EXPECT_EQ(DeclaredMessages(), expectedNames);

    for (const MessageRow& row : Messages()) {
        SCOPED_TRACE(row.fullName);
        const Descriptor* message = Schema()->pool()->FindMessageTypeByName(row.fullName);
        // Fatal, because the pointer is dereferenced next. The same holds for the count check
        // below, which keeps the index i valid for both the row and the descriptor.
        ASSERT_NE(message, nullptr);
        ASSERT_EQ(message->field_count(), static_cast<int>(row.fields.size()));
        for (std::size_t i = 0; i < row.fields.size(); ++i) {
            const FieldRow& expected = row.fields[i];
            // field(i) counts in declaration order, which is why the position in the row can be
            // used directly.
            const FieldDescriptor& field = *message->field(static_cast<int>(i));
            SCOPED_TRACE(expected.name);
            EXPECT_EQ(field.name(), expected.name);
            EXPECT_EQ(field.number(), expected.number);
            EXPECT_EQ(TypeOf(field), expected.type);
            EXPECT_EQ(LabelOf(field), expected.label);
            // containing_oneof() would also return the hidden oneof of a proto3 "optional" field.
            // This variant gives null there, which becomes the "" of the table.
            const auto* oneof = field.real_containing_oneof();
            EXPECT_EQ(oneof != nullptr ? oneof->name() : std::string(), expected.oneof);
            // Presence only for messages, oneof members and the optional fields.
            const bool presence = !field.is_repeated() &&
                                  (field.message_type() != nullptr || *expected.oneof != '\0' ||
                                   std::string(expected.label) == "optional");
            // Repetition is tested first because it overrules the message type: RobotState.joints
            // holds messages but has no presence, while RobotState.tcp does. A plain scalar such
            // as app_name has none, and is_visible has it through its "optional" label.
            EXPECT_EQ(field.has_presence(), presence);
            // Only repeated numeric, bool and enumeration fields can be packed. Matrix44.data is
            // checked here, whereas variable_names (strings) and joints (messages) are skipped.
            if (field.is_repeated() && field.is_packable()) {
                EXPECT_TRUE(field.is_packed());
            }
        }
    }
}

TEST(VelkorAppSchema, EveryEnumerationHasExactlyItsValuesInOrder)
{
    // Seven rows minus the nested ImageEncoding leave six top-level enumerations. The check is
    // fatal because the loop indexes the file's enumerations by row.
    ASSERT_EQ(Schema()->enum_type_count(), static_cast<int>(Enums().size()) - 1);
    for (std::size_t e = 0; e < Enums().size(); ++e) {
        const EnumRow& row = Enums()[e];
        SCOPED_TRACE(row.fullName);
        const EnumDescriptor* enumeration = Schema()->pool()->FindEnumTypeByName(row.fullName);
        ASSERT_NE(enumeration, nullptr);
        // The last row is nested and has no index at file level, so it is found by name only. For
        // the others, comparing pointers is enough, since a pool holds one descriptor per type.
        if (e + 1 < Enums().size()) {
            EXPECT_EQ(Schema()->enum_type(static_cast<int>(e)), enumeration);
        }
        ASSERT_EQ(enumeration->value_count(), static_cast<int>(row.values.size()));
        for (std::size_t i = 0; i < row.values.size(); ++i) {
            EXPECT_EQ(enumeration->value(static_cast<int>(i))->name(), row.values[i].first);
            EXPECT_EQ(enumeration->value(static_cast<int>(i))->number(), row.values[i].second);
        }
    }
    const EnumDescriptor* hardware = velkorapp::HardwareState_descriptor();
    // Protobuf accepts two names for one number only with this option, and HardwareState needs it
    // for ENABLED and OK.
    EXPECT_TRUE(hardware->options().allow_alias());
    // A lookup by number returns the name declared first, so swapping ENABLED and OK would change
    // the name reported for 1 without changing a byte on the wire.
    EXPECT_EQ(hardware->FindValueByNumber(1)->name(), "ENABLED");
    EXPECT_EQ(velkorapp::OK, 1);
    EXPECT_EQ(velkorapp::ENABLED, velkorapp::OK);
}

TEST(VelkorAppSchema, ServiceListsItsSixCallsInOrder)
{
    // Fatal, so that service(0) below is valid.
    ASSERT_EQ(Schema()->service_count(), 1);
    const auto* service = Schema()->service(0);
    EXPECT_EQ(service->full_name(), "velkorapp.VelkorApp");
    struct Call {
        const char* path;
        const char* request;
        const char* response;
        bool clientStreaming;
        bool serverStreaming;
    };
    // Listed in the service's declaration order, because entry i is compared with method(i).
    const Call calls[] = {
        {"/velkorapp.VelkorApp/RecieveActions", "velkorapp.AppAction", "velkorapp.Event", true, true},
        {"/velkorapp.VelkorApp/GetTCP", "velkorapp.GetTCPRequest", "velkorapp.Matrix44", false, false},
        {"/velkorapp.VelkorApp/GetRobotStateStream", "velkorapp.RobotStateRequest", "velkorapp.RobotState", false,
         true},
        {"/velkorapp.VelkorApp/GetRobotState", "velkorapp.RobotStateRequest", "velkorapp.RobotState", false, false},
        {"/velkorapp.VelkorApp/GetProgramVariables", "velkorapp.ProgramVariablesRequest", "velkorapp.ProgramVariable",
         false, true},
        {"/velkorapp.VelkorApp/SetProgramVariables", "velkorapp.SetProgramVariablesRequest",
         "velkorapp.SetProgramVariablesResponse", false, false},
    };
    ASSERT_EQ(service->method_count(), 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(calls[i].path);
        const auto* method = service->method(i);
        // gRPC addresses a method as a slash, the full service name, a slash and the method name,
        // for example "/velkorapp.VelkorApp/GetTCP". The spelling "RecieveActions" is therefore
        // part of the interface, and changing it would break existing callers.
        EXPECT_EQ("/" + service->full_name() + "/" + method->name(), calls[i].path);
        EXPECT_EQ(method->input_type()->full_name(), calls[i].request);
        EXPECT_EQ(method->output_type()->full_name(), calls[i].response);
        EXPECT_EQ(method->client_streaming(), calls[i].clientStreaming);
        EXPECT_EQ(method->server_streaming(), calls[i].serverStreaming);
    }
}

namespace {

// The generated service with every call answered: records which override a path reached.
class RecordingService final : public velkorapp::VelkorApp::Service {
public:
    // Index of the handler that ran last, or -1 for none. It is atomic because handlers run on the
    // server's threads while the test thread resets and reads it.
    std::atomic<int> reached{-1};

    // Returns without reading or writing, so the call may be over before the client has sent its
    // request. The client side therefore uses AwaitDone for its writes.
    grpc::Status RecieveActions(grpc::ServerContext*,
                                grpc::ServerReaderWriter<velkorapp::Event, velkorapp::AppAction>*) override
    {
        return Reached(0);
    }
    // Leaves the response untouched. A unary call that succeeds still sends one message, here an
    // empty Matrix44.
    grpc::Status GetTCP(grpc::ServerContext*, const velkorapp::GetTCPRequest*, velkorapp::Matrix44*) override
    {
        return Reached(1);
    }
    // Writes no message, so the client sees the stream end at its first read.
    grpc::Status GetRobotStateStream(grpc::ServerContext*, const velkorapp::RobotStateRequest*,
                                     grpc::ServerWriter<velkorapp::RobotState>*) override
    {
        return Reached(2);
    }
    grpc::Status GetRobotState(grpc::ServerContext*, const velkorapp::RobotStateRequest*,
                               velkorapp::RobotState*) override
    {
        return Reached(3);
    }
    grpc::Status GetProgramVariables(grpc::ServerContext*, const velkorapp::ProgramVariablesRequest*,
                                     grpc::ServerWriter<velkorapp::ProgramVariable>*) override
    {
        return Reached(4);
    }
    grpc::Status SetProgramVariables(grpc::ServerContext*, const velkorapp::SetProgramVariablesRequest*,
                                     velkorapp::SetProgramVariablesResponse*) override
    {
        return Reached(5);
    }

private:
    // The number passed by each handler must equal the position of its path in the paths array of
    // the test below.
    grpc::Status Reached(int index)
    {
        reached = index;
        return grpc::Status::OK;
    }
};

// Waits for the one operation tagged tag on the queue; its success.
bool Await(grpc::CompletionQueue& queue, void* tag)
{
    void* got = nullptr;
    bool ok = false;
    // Next() blocks until an operation completes and returns false only when the queue is shut
    // down and drained. All three conditions must hold: an event came, it is the expected one, and
    // the operation succeeded.
    return queue.Next(&got, &ok) && got == tag && ok;
}

// Waits for tag whatever its outcome: a write can fail once the server has
// already ended the call, which a handler that answers at once may do.
bool AwaitDone(grpc::CompletionQueue& queue, void* tag)
{
    void* got = nullptr;
    bool ok = false;
    return queue.Next(&got, &ok) && got == tag;
}

} // namespace

TEST(VelkorAppSchema, EachMethodPathReachesItsCall)
{
    // Declared before the server so that it is destroyed after it, because the server keeps using
    // the registered service.
    RecordingService service;
    int port = 0;
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The chosen number
    // is stored in port when the server starts, hence the checks after BuildAndStart().
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    ASSERT_GT(port, 0);

    // The generic stub takes the path as a string and raw bytes as the message. The literal paths
    // are thus tested on their own, without the client code generated from the same schema.
    grpc::GenericStub stub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    // Same order as the numbers given to Reached(): GetTCP is entry 1 and its handler reports 1.
    const char* paths[] = {"/velkorapp.VelkorApp/RecieveActions",      "/velkorapp.VelkorApp/GetTCP",
                           "/velkorapp.VelkorApp/GetRobotStateStream", "/velkorapp.VelkorApp/GetRobotState",
                           "/velkorapp.VelkorApp/GetProgramVariables", "/velkorapp.VelkorApp/SetProgramVariables"};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(paths[i]);
        // Reset for each call, so that a handler reached by an earlier pass cannot satisfy this
        // one.
        service.reached = -1;
        grpc::CompletionQueue queue;
        // A client context serves a single call, so each pass makes its own.
        grpc::ClientContext context;
        // Bounds each blocking wait below: a call that hangs ends with an error status after 10
        // seconds instead of stalling the test run.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        // Every call kind travels as a stream on the wire: one empty request, then the end.
        const std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call = stub.PrepareCall(&context, paths[i], &queue);
        // Only the address serves as the tag, the value is never read. One variable is enough
        // because each operation is awaited before the next one starts.
        int tag = 0;
        call->StartCall(&tag);
        ASSERT_TRUE(Await(queue, &tag));
        // Zero bytes are a valid encoding of any proto3 message with all fields at their defaults,
        // so one payload fits every request type.
        const grpc::Slice nothing;
        call->Write(grpc::ByteBuffer(&nothing, 1), &tag);
        ASSERT_TRUE(AwaitDone(queue, &tag));
        // Closes the client's sending side, which tells the server that no further request
        // follows.
        call->WritesDone(&tag);
        ASSERT_TRUE(AwaitDone(queue, &tag));
        grpc::ByteBuffer answer;
        call->Read(&answer, &tag);
        // The result is dropped on purpose: it is true for the unary calls 1, 3 and 5 and false
        // for the streaming calls 0, 2 and 4, whose handlers send nothing.
        Await(queue, &tag); // a unary answer, or the end of a stream without messages
        grpc::Status status;
        call->Finish(&status, &tag);
        ASSERT_TRUE(Await(queue, &tag));
        EXPECT_TRUE(status.ok()) << status.error_message();
        // The handler stores its index before it returns, and the final status is sent only after
        // that, so the value is already in place here.
        EXPECT_EQ(service.reached.load(), i);
        // gRPC requires a completion queue to be shut down and drained before it is destroyed,
        // which the loop below does.
        queue.Shutdown();
        void* ignored = nullptr;
        bool ok = false;
        while (queue.Next(&ignored, &ok)) {
        }
    }
    server->Shutdown();
}

TEST(VelkorAppSchema, WireForms)
{
    std::string bytes;
    ASSERT_TRUE(velkorapp::SetProgramVariablesResponse().SerializeToString(&bytes));
    EXPECT_EQ(bytes.size(), 0u);

    // Matrix44.data goes packed: tag 0x0A (field 1, length-delimited), 16 bytes.
    velkorapp::Matrix44 matrix;
    matrix.add_data(1.0);
    matrix.add_data(2.0);
    ASSERT_TRUE(matrix.SerializeToString(&bytes));
    // One tag byte, one length byte and two doubles of 8 bytes each. Unpacked, every value would
    // carry its own tag and the size would also be 2 * 9 = 18, so the checks on the first two
    // bytes are what proves the packing.
    EXPECT_EQ(bytes.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x0Au);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 16u);

    // done_functions unpacked (field 5, varint) reads like packed.
    velkorapp::AppAction action;
    // The tag 0x28 is 5 << 3 with wire type 0. It stands before each value, giving the pairs 28 05
    // and 28 07, and the parser appends them in order although the field is declared packed.
    ASSERT_TRUE(action.ParseFromString(std::string("\x28\x05\x28\x07", 4)));
    ASSERT_EQ(action.done_functions_size(), 2);
    EXPECT_EQ(action.done_functions(0), 5);
    EXPECT_EQ(action.done_functions(1), 7);

    // A bit sum that is no listed name survives the round trip.
    velkorapp::Joint joint;
    // 36 is 32 + 4, ERROR_ESTOP together with ERROR_COMMUNICATION. Proto3 enumerations are open,
    // so the parser keeps the number as it is instead of dropping it.
    joint.set_state(static_cast<velkorapp::HardwareState>(36));
    velkorapp::Joint received;
    ASSERT_TRUE(received.ParseFromString(joint.SerializeAsString()));
    EXPECT_EQ(received.state(), 36);

    velkorapp::AppUIElement unchanged;
    velkorapp::AppUIElement hidden;
    // Setting the default value still counts as set, because the field is "optional". An update
    // can thus tell "hide this element" from "visibility not mentioned".
    hidden.set_is_visible(false);
    EXPECT_FALSE(unchanged.has_is_visible());
    EXPECT_TRUE(hidden.has_is_visible());
    velkorapp::AppUIElement hiddenReceived;
    ASSERT_TRUE(hiddenReceived.ParseFromString(hidden.SerializeAsString()));
    // The explicit false has to be on the wire for this to hold. Without the "optional" label a
    // false would be left out, and the receiver could not tell it from an unset field.
    EXPECT_TRUE(hiddenReceived.has_is_visible());
    EXPECT_FALSE(hiddenReceived.is_visible());

    // A string field that is not UTF-8 (C3 28) refuses the message.
    velkorapp::TextfieldState text;
    // 0A is field 1 with a length, 02 the length. C3 opens a two-byte UTF-8 sequence, but 28 is
    // not a continuation byte, so the framing is correct and only the text is invalid.
    EXPECT_FALSE(text.ParseFromString(std::string("\x0A\x02\xC3\x28", 4)));
}

// CRIServer: the CONFIG requests of the cameras, the Modbus server and the
// cloud link. These live in higher libraries and are reached through the
// master library's interfaces: the camera manager through the server manager,
// the Modbus server through the project manager, the cloud link through the
// connection's weak reference. Reader thread, unless noted.

#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cri/CRIConfigTokens.h"
#include "cri/CRIFieldScan.h"
#include "cri/CRIMessage.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"
#include "foundation/FormatBounded.h"
#include "foundation/Log.h"
#include "foundation/ParseInteger.h"
#include "foundation/StringUtils.h"
#include "master/CameraSettings.h"
#include "master/ICameraManager.h"
#include "master/ICloudClient.h"
#include "master/IModbusServer.h"
#include "master/ProjectManager.h"
#include "master/RobotMaster.h"

namespace Velkor {

namespace {

const char* TrueFalse(bool value) { return value ? "True" : "False"; }
const char* LowerTrueFalse(bool value) { return value ? "true" : "false"; }
// Letter case does not matter, so "TRUE" and "True" both give true. Every other word, including
// "1", "yes" and an empty one, counts as false without an error.
bool IsTrueWord(const std::string& word) { return StringUtils::ToLower(word) == "true"; }

// Reads the fields that follow a camera's type and name, in order; every
// field a kind needs must be there and every number finite.
class CameraFields {
public:
    // Keeps the refused text together with its field name and range, so that ConfigSetCamera can
    // put the whole reason into one log line.
    struct BadInteger {
        const char* field; // as the project file names it
        std::string text;
        int minimum;
        int maximum;
    };
    explicit CameraFields(std::vector<std::string> tokens) : m_Tokens(std::move(tokens)) {}

    // Turns false for good once a field is missing or a floating-point number cannot be read. A
    // refused integer leaves it true, so a caller must also ask RefusedInteger() before it uses
    // the settings.
    bool Complete() const { return m_Complete; }
    bool More() const { return m_Next < m_Tokens.size(); }
    // Past the last token this returns an empty word and marks the message incomplete instead of
    // throwing. A caller can therefore read all fields in a row and check the outcome once at the
    // end.
    std::string Word()
    {
        if (m_Next >= m_Tokens.size()) {
            m_Complete = false;
            return {};
        }
        return m_Tokens[m_Next++];
    }
    // A whole decimal number within minimum and maximum (the project file's
    // range of the field), or the field is refused: the first refused
    // integer is kept for the error line (SetCamera has no answer).
    void Read(int& value, const char* field, int minimum, int maximum)
    {
        // A missing integer counts as incomplete, not as refused; in both cases value keeps what
        // it held before.
        if (m_Next >= m_Tokens.size()) {
            m_Complete = false;
            return;
        }
        // The token is consumed before it is checked, so a refused integer does not shift the
        // fields after it.
        const std::string& text = m_Tokens[m_Next++];
        const std::optional<int> read = StringUtils::ParseInteger<int>(text);
        if (read && *read >= minimum && *read <= maximum) {
            value = *read;
            return;
        }
        // Later refusals do not overwrite the first one, which is the one nearest the start of the
        // message.
        if (!m_BadInteger)
            m_BadInteger = BadInteger { field, text, minimum, maximum };
    }
    // The type of the settings member selects the overload. A number that cannot be read is
    // written as zero, so the settings are usable only if Complete() still holds afterwards.
    void Read(float& value) { value = Checked(ConfigFloat(Word())); }
    void Read(double& value) { value = Checked(ConfigDouble(Word())); }

    const std::optional<BadInteger>& RefusedInteger() const { return m_BadInteger; }

private:
    template <typename Number>
    Number Checked(std::optional<Number> value)
    {
        if (!value)
            m_Complete = false;
        return value.value_or(Number {});
    }

    std::vector<std::string> m_Tokens;
    // Starting at 2 relies on ConfigSetCamera building the reader only for a non-empty name, which
    // means that at least two tokens exist.
    std::size_t m_Next = 2; // after type and name
    bool m_Complete = true;
    std::optional<BadInteger> m_BadInteger;
};

// The calls follow the order of the words in the message, so moving one of them assigns later
// words to the wrong settings. After type and name, a camera without visionSensor needs 14 fields:
// active word, address, port, nine vector components, distance and image flag. With visionSensor
// it needs 16, and a 17th is optional.
void ReadNetworkCamera(CameraFields& fields, Camera::CameraSettings& settings, bool visionSensor)
{
    // The word is dropped but must still be read, because otherwise it would be taken as the
    // address.
    fields.Word(); // the active word: a configured camera is always active
    settings.ip = fields.Word();
    fields.Read(settings.port, "Port", Camera::CameraSettings::MIN_PORT, Camera::CameraSettings::MAX_PORT);
    // The two scales stand between the port and the origin, and only in the vision sensor's
    // message; reading them for another type would swallow originX and originY.
    if (visionSensor) {
        fields.Read(settings.scaleX);
        fields.Read(settings.scaleY);
    }
    for (float* value : { &settings.originX, &settings.originY, &settings.originZ, &settings.lookX, &settings.lookY,
                          &settings.lookZ, &settings.upX, &settings.upY, &settings.upZ })
        fields.Read(*value);
    fields.Read(settings.zDistance);
    settings.imageEnabled = IsTrueWord(fields.Word());
    // More() is asked first because Word() would mark a message without this last field as
    // incomplete. Without the field, robotCoordinates keeps its default. Here only "1" means true,
    // unlike the image flag before it, which expects the word "true".
    if (visionSensor && fields.More())
        settings.robotCoordinates = fields.Word() == "1";
}

} // namespace

// Adds, replaces or removes one camera, depending on the type word. The checks run from the
// message to the manager, so the later branches can rely on a non-empty name, a known type and an
// existing manager. Refusals go to the log through LogRefusal.
void CRIServer::ConfigSetCamera(CRIMessage& message, int /*counter*/)
{
    const std::vector<std::string> tokens = ConfigTokens(message);
    // Whatever follows, the motion program stops first.
    m_Master->StopProgram(Programs::IPO::USER);
    // Both words fall back to empty strings, so a message with fewer than two tokens ends in the
    // first refusal below instead of reading past the vector.
    const std::string type = tokens.empty() ? std::string() : tokens[0];
    const std::string name = tokens.size() >= 2 ? tokens[1] : std::string();
    const std::shared_ptr<Camera::ICameraManager> cameras = CRIServerManager::Instance().GetCameraManager();
    if (name.empty()) {
        LogRefusal(Logging::ERROR, "CRI-Server: Received incomplete SetCamera message");
    } else if (type != "None" && type != "IFMO2D" && type != "SolutionBinPicking" && type != "USB") {
        LogRefusal(
            Logging::ERROR, "CRI-Server: Could not change camera configuration of camera '%s', type '%s' is not implemented",
            name, type);
    } else if (!cameras) {
        LogRefusal(Logging::ERROR,
                   "CRI-Server: Could not change camera configuration of camera '%s', no camera manager",
                                     name);
    } else if (type == "None") {
        // Type "None" is the request to remove the camera of that name; fields after the name are
        // not looked at.
        cameras->Remove(name);
    } else {
        Camera::CameraSettings settings;
        settings.type = type;
        settings.name = name;
        CameraFields fields(tokens);
        if (type == "USB") {
            fields.Word(); // the active word: a configured camera is always active
            // The full int range means that only the form of the number is checked: -1 passes,
            // while "two" or a number too large for int is refused.
            fields.Read(settings.deviceNumber, "DeviceNum", std::numeric_limits<int>::min(),
                        std::numeric_limits<int>::max());
            settings.imageEnabled = IsTrueWord(fields.Word());
        } else {
            ReadNetworkCamera(fields, settings, type == "IFMO2D");
        }
        // This must come before the Complete() check: a refused integer leaves Complete() true,
        // and the camera would be added with the default port or device number. For example, a
        // port of "80a" ends here and cameras->Add is not reached.
        if (const std::optional<CameraFields::BadInteger>& bad = fields.RefusedInteger()) {
            // The text as sent, cut to a readable length.
            constexpr std::size_t SHOWN = 40;
            LogRefusal(Logging::ERROR,
                       "CRI-Server: Camera '%s' not changed, its %s \"%s\" is no whole number "
                                         "from %d to %d",
                                         name, bad->field, bad->text.substr(0, SHOWN), bad->minimum, bad->maximum);
        } else if (fields.Complete())
            cameras->Add(settings);
        else
            LogRefusal(Logging::ERROR,
                       "CRI-Server: Camera '%s' not changed, the SetCamera message for type '%s' is "
                                         "incomplete or holds an invalid number",
                                         name, type);
    }
    SaveProjectConfig();
}

void CRIServer::ConfigClearCameras(CRIMessage& /*message*/, int /*counter*/)
{
    if (const std::shared_ptr<Camera::ICameraManager> cameras = CRIServerManager::Instance().GetCameraManager())
        cameras->Clear();
}

// Sends the manager's lines unchanged, one message per line. A missing manager and an empty camera
// list give the same answer, "CONFIG Camera 0", so the client gets a reply in either case.
void CRIServer::SendCameraConfig()
{
    const std::shared_ptr<Camera::ICameraManager> cameras = CRIServerManager::Instance().GetCameraManager();
    const std::list<std::string> lines = cameras ? cameras->GetCRIConfigStrings() : std::list<std::string>();
    if (lines.empty()) {
        SendToClient("CONFIG Camera 0");
        return;
    }
    for (const std::string& line : lines)
        SendToClient(line);
}

// The enabled flag comes from the project manager, but port and maximum come from the server
// itself, the same three values that ConfigSetModbus compares. Without a project manager the
// client gets no CONFIG line.
void CRIServer::SendModbusConfig()
{
    const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock();
    if (!project) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not get Modbus configuration, no project manager!");
        return;
    }
    const std::shared_ptr<Modbus::IModbusServer> server = project->GetModbusServer();
    SendToClient(StringUtils::FormatBounded(64, "CONFIG Modbus %s %d %u", TrueFalse(project->m_modbusEnabled.load()),
                                            server->GetPort(), server->GetMaxConnections()));
}

// Applies enabled word, port and connection limit together, and only if at least one of them
// differs from the current state.
void CRIServer::ConfigSetModbus(CRIMessage& message, int /*counter*/)
{
    int scannedCounter = 0;
    std::string word;
    int port = Modbus::IModbusServer::DEFAULT_PORT;
    int maxConnections = static_cast<int>(Modbus::IModbusServer::DEFAULT_MAX_CONNECTIONS);
    // The count includes the message counter at the front, so 4 means that word, port and maximum
    // were all read. A shorter message is refused as a whole, and the defaults set above are then
    // not applied.
    if (CRIFieldScan::Scan(message.Text(), "CRISTART %d CONFIG SetModbus %s %d %d", &scannedCounter, &word, &port,
                           &maxConnections)
        != 4) {
        LogRefusal(Logging::ERROR, "CRI-Server: Incomplete or invalid SetModbus message");
        return;
    }
    const bool enabled = IsTrueWord(word);
    const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock();
    if (!project) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not set Modbus configuration, no project manager!");
        return;
    }
    const std::shared_ptr<Modbus::IModbusServer> server = project->GetModbusServer();
    // The maximum is stored as it comes, unchecked.
    const auto maximum = static_cast<unsigned>(maxConnections);
    // Repeating the current values ends here, so a client that sends its settings again does not
    // cause a server restart or a write of the project file.
    if (enabled == project->m_modbusEnabled.load() && port == server->GetPort() &&
        maximum == server->GetMaxConnections())
        return;
    Log::instance()->addInternal(Logging::INFO,
                                 "CRI-Server: Changing Modbus server configuration: enabled=%s, port=%d, max "
                                 "connections=%d",
                                 LowerTrueFalse(enabled), port, maxConnections);
    // Port and limit are set before Restart(), so that the server comes up with the new values.
    // They are also stored when the server is being stopped, ready for a later start.
    server->SetPort(port);
    server->SetMaxConnections(maximum);
    if (enabled)
        server->Restart();
    else
        server->Stop();
    project->m_modbusEnabled.store(enabled);
    SaveProjectConfig();
}

// Takes two forms: the enabled word alone switches the link, and the word followed by client ID,
// user and password in quotes also replaces the login. The shared pointer from lock() keeps the
// client alive until the method returns.
void CRIServer::ConfigSetCloudConnection(CRIMessage& message, int /*counter*/)
{
    const std::shared_ptr<Cloud::ICloudClient> cloud = m_Cloud.lock();
    if (!cloud) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not change cloud connection, cloud not available");
        return;
    }
    try {
        const std::vector<std::string> tokens = ConfigTokens(message);
        const bool enabled = !tokens.empty() && IsTrueWord(tokens[0]);
        // Splitting at the quotes puts the quoted texts at the odd indexes. From true "id7" "bob"
        // "pw" come "id7" at 1, "bob" at 3 and "pw" at 5, with the text between the quotes at the
        // even ones.
        const std::vector<std::string> pieces =
            StringUtils::SplitIgnoreEscaped(std::string(message.Text()), '"', false);
        // One piece means that the message holds no quote, so this is the short form; client ID
        // and credentials stay as they are.
        if (pieces.size() <= 1) {
            Log::instance()->addInternal(Logging::INFO, "CRI-Server: Received SetCloudConnection: enabled=%s",
                                         LowerTrueFalse(enabled));
            cloud->SetEnabled(enabled);
            return;
        }
        // Index 5, the password, is the last piece needed, hence at least six.
        if (pieces.size() < 6) {
            LogRefusal(Logging::ERROR, "CRI-Server: Could not parse CONFIG SetCloudConnection: Incomplete parameters");
            return;
        }
        const std::string& clientId = pieces[1];
        const std::string& user = pieces[3];
        const std::string& password = pieces[5];
        // The password itself is never logged.
        Log::instance()->addInternal(Logging::INFO,
                                     "CRI-Server: Received SetCloudConnection: enabled=%s, client ID='%s', user "
                                     "name='%s', has password=%s",
                                     LowerTrueFalse(enabled), clientId, user, password.empty() ? "no" : "yes");
        // The link is switched off before its identity changes, so it does not run with a new
        // client ID and the old credentials.
        cloud->SetEnabled(false);
        cloud->SetClientId(clientId);
        // Both parts are needed. With user "bob" and an empty password the stored credentials are
        // cleared and the link stays off, even if the message says true.
        if (!user.empty() && !password.empty()) {
            cloud->SetCredentials(user, password);
            cloud->SetEnabled(enabled);
        } else {
            cloud->ClearCredentials();
        }
        SaveProjectConfig();
    } catch (const std::exception& e) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not parse CONFIG SetCloudConnection: %s",
                   e.what());
    }
}

// Passes the robot's name and owner and the camera's environment and work area to the cloud
// client, read from the quoted texts at the odd indexes as in ConfigSetCloudConnection.
void CRIServer::ConfigSetCloudInfo(CRIMessage& message, int /*counter*/)
{
    const std::shared_ptr<Cloud::ICloudClient> cloud = m_Cloud.lock();
    if (!cloud) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not change cloud info, cloud not available");
        return;
    }
    try {
        const std::vector<std::string> pieces =
            StringUtils::SplitIgnoreEscaped(std::string(message.Text()), '"', false);
        std::string robotName;
        std::string robotOwner;
        std::string environment;
        std::string workarea;
        if (pieces.size() > 3) {
            robotName = pieces[1];
            robotOwner = pieces[3];
        } else {
            LogRefusal(Logging::ERROR, "CRI-Server: Could not parse CONFIG SetCloudInfo: Incomplete parameters");
        }
        // The two camera texts count only as a pair. With three quoted texts there are 7 pieces,
        // the third text is ignored, and both camera values are set to empty strings.
        if (pieces.size() > 7) {
            environment = pieces[5];
            workarea = pieces[7];
        }
        cloud->SetRobotName(robotName);
        cloud->SetRobotOwner(robotOwner);
        cloud->SetCameraEnvironment(environment);
        cloud->SetCameraWorkarea(workarea);
        Log::instance()->addInternal(Logging::INFO,
                                     "CRI-Server: Received SetCloudInfo: robot name='%s', robot owner='%s', camera "
                                     "environment='%s', camera workarea='%s'",
                                     robotName, robotOwner, environment, workarea);
        SaveProjectConfig();
    } catch (const std::exception& e) {
        LogRefusal(Logging::ERROR, "CRI-Server: Could not parse CONFIG SetCloudInfo: %s", e.what());
    }
}

} // namespace Velkor

// A controller's cloud link in a process of its own, for tests that kill it:
//   cloud_link_child <broker address> <root folder> <device identifier> <client ID> <password>
// Connects as user "user", writes the file "connected" into its working
// folder once connected and then waits (at most 60 s) to be killed.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/StateSingleton.h"
#include "plant/DeviceIdentifier.h"
#include "plant/MqttClient.h"

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    using namespace Velkor;
    StateSingleton::m_Instance.m_RootPath = argv[2];
    Cloud::DeviceIdentifier::SetForTesting(std::string(argv[3]));
    Cloud::MqttClient client(nullptr, argv[1]);
    client.SetClientId(argv[4]);
    client.SetCredentials("user", argv[5]);
    client.SetEnabled(true);
    for (int i = 0; i < 2000 && !client.IsConnected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!client.IsConnected())
        return 1;
    std::ofstream("connected") << "connected\n";
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

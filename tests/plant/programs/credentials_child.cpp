// The cloud link's stored credentials as a fresh process makes them:
//   credentials_child <count>
// Sets the same user and password count times on one client and prints each
// stored form (Base64 of initialisation vector and ciphertext), one a line.

#include <cstdio>
#include <string>

#include "foundation/StateSingleton.h"
#include "plant/DeviceIdentifier.h"
#include "plant/MqttClient.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    using namespace Velkor;
    StateSingleton::m_Instance.m_RootPath = ".";
    Cloud::DeviceIdentifier::SetForTesting(std::string("0123456789ab"));
    Cloud::MqttClient client(nullptr);
    const int count = std::stoi(argv[1]);
    for (int i = 0; i < count; ++i) {
        client.SetCredentials("user", "password");
        const std::string stored = client.GetEncryptedCredentials();
        if (stored.empty())
            return 1;
        std::printf("%s\n", stored.c_str());
    }
    return 0;
}

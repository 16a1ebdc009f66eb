#pragma once

// The app service under benchmark: a registry on a scratch folder with the
// app "demo" (no executables) enabled, its gRPC server on a held port of
// 127.0.0.1, the robot state from a publisher and the variables from the
// given lookup (none: not available). Header-only.

#include "ChildClient.h"
#include "ScratchFolder.h"
#include "apps/AppManager.h"
#include "support/LoopbackTcp.h"
#include "support/StatePublisher.h"

namespace VelkorBench {

struct DemoAppService {
    explicit DemoAppService(Velkor::Apps::AppManager::VariableLookup getVariable = nullptr)
        : registry((WriteBareApp(scratch.path, "demo"), scratch.path))
    {
        registry.LoadApps();
        registry.EnableApp("demo");
        registry.StartGrpcServer(
            "127.0.0.1", held.Port(), [this](DataTypes::RobotState& s) { return publisher.Get(s); },
            [this](std::uint64_t last) { return publisher.Wait(last); }, std::move(getVariable));
    }
    DemoAppService(const DemoAppService&) = delete;
    DemoAppService& operator=(const DemoAppService&) = delete;

    int Port() const { return registry.GetServicePort(); }

    ScratchFolder scratch;
    VelkorTest::HeldPort held;
    VelkorTest::StatePublisher publisher;
    Velkor::Apps::AppManager registry;
};

} // namespace VelkorBench

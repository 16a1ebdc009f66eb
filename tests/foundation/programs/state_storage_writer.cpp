// Writes the persistent variables file in an endless loop, every counter set to the
// loop number, until it is killed. Argument: the root folder.
#include "foundation/StateSingleton.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    Velkor::StateSingleton& state = Velkor::StateSingleton::m_Instance;
    state.m_RootPath = argv[1];
    state.ReadVariablesFromStorage();
    for (int loop = 1;; ++loop) {
        for (auto* counter : {&state.m_UpTimeComplete, &state.m_UpTimeLast, &state.m_UpTimeEnabled,
                              &state.m_UpTimeMotion, &state.m_ProgramStarts, &state.m_PartsGood, &state.m_PartsBad})
            counter->store(loop);
        for (auto& joint : state.m_JointDirChanges)
            joint.store(loop);
        state.WriteVariablesToStorage(true);
    }
}

#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Velkor::Cloud {

// Follows one named camera of the camera manager for the cloud and keeps its
// latest picture as JPEG bytes, reporting when something new is there to
// send: another camera name, a newer picture, or the picture gone.
//
// Threads: the name is set from any thread (start-up, project reader, CRI
// connections) and read by the project writer; it and its changed flag are
// held under a small mutex, only to copy or store. Everything else belongs to
// the cloud updater thread: CollectData and the picture fields.
class CameraData {
public:
    // Stores the name and marks it changed when it differs from the stored one.
    void SetCameraName(const std::string& name);
    std::string GetCameraName() const;

    // Whether there is something new to send since the last call: the name
    // changed (the picture then counts as gone until a newer one is
    // encoded), a picture newer (in whole seconds) than the last one was
    // encoded into m_Picture, or the camera's picture went. A missing camera
    // changes nothing. Failures are logged; nothing is thrown. Updater thread.
    bool CollectData();

    // ---- updater thread ----
    std::vector<unsigned char> m_Picture; // the last picture encoded for the cloud (JPEG)
    int64_t m_LastPublicationTime = 0;    // whole seconds; kept by the client's publication
    bool m_HasPicture = false;            // m_Picture holds a current picture
    int64_t m_LastPictureTime = 0;        // creation time (whole seconds) of the picture last encoded

private:
    mutable std::mutex m_NameLock;
    std::string m_CameraName;
    bool m_NameChanged = true;
};

} // namespace Velkor::Cloud

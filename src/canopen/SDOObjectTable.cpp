/*
 * Builds the list of CANopen objects, one SDOparameter for each pair of index and sub-index, from
 * calls written out by hand. Single objects go through Add and runs of equal sub-indices through
 * AddRange, which itself calls Add, so the width is encoded in one place. The PDO objects come
 * from two loops over small lists of index and name prefix. Nothing is kept between calls: each
 * call fills a new vector and hands it to the caller.
 */
#include "canopen/SDOObjectTable.h"

#include <string>

namespace Velkor::Hardware {

namespace {

// Stored unchanged in SDOparameter::access, so these numbers must stay those the field documents.
constexpr int RO = 0;
constexpr int RW = 2;

// Appends to a vector it does not own, in call order; it neither sorts nor looks for duplicates,
// so a pair added twice would stand in the table twice.
class TableBuilder {
public:
    explicit TableBuilder(std::vector<SDOparameter>& table) : m_Table(table) {}

    // One entry of `bytes` width.
    void Add(int index, int subIndex, int bytes, int access, const std::string& name, int flag = 1)
    {
        // The initialiser follows the field order of SDOparameter, not the parameter order: name
        // and flag come before the width. The width is stored less one, so 4 bytes become size
        // code 3 and 1 byte becomes 0; `bytes` must be 1 to 4, which is not checked.
        m_Table.push_back(SDOparameter{index, subIndex, name, flag, bytes - 1, access});
    }
    // One entry per sub-index from `first` to `last`, all alike.
    void AddRange(int index, int first, int last, int bytes, int access, const std::string& name)
    {
        // `last` is included: 0x01 to 0x08 gives eight entries. The flag is left at Add's default
        // of 1.
        for (int subIndex = first; subIndex <= last; ++subIndex)
            Add(index, subIndex, bytes, access, name);
    }

private:
    // A reference, so the vector must outlive the builder.
    std::vector<SDOparameter>& m_Table;
};

} // namespace

std::vector<SDOparameter> MakeSDOObjectTable()
{
    std::vector<SDOparameter> table;
    // The sum of all entries added below, which spares reallocations. It is no limit: with more
    // entries the vector simply grows.
    table.reserve(186);
    TableBuilder t(table);
    t.Add(0x1001, 0x00, 1, RO, "Error Register");
    t.Add(0x1003, 0x00, 1, RW, "Pre-defined Error Field - Number of Errors", 0);
    // Apart from sub-index 0, which differs in width, access and flag.
    t.AddRange(0x1003, 0x01, 0x08, 4, RO, "Pre-defined Error Field");
    // 0x00 to 0x20 inclusive makes 33 one-byte entries under the same name, so a name does not
    // identify an entry; index and sub-index do.
    t.AddRange(0x1008, 0x00, 0x20, 1, RO, "Manufacturer Device Name");
    t.AddRange(0x100A, 0x00, 0x20, 1, RO, "Manufacturer Software Version");
    t.Add(0x2039, 0x01, 4, RO, "Motor Currents - I_d");
    t.Add(0x2039, 0x02, 4, RO, "Motor Currents - I_q");
    t.Add(0x2039, 0x03, 4, RO, "Motor Currents - I_a");
    t.Add(0x2039, 0x04, 4, RO, "Motor Currents - I_b");
    t.Add(0x2052, 0x00, 4, RW, "Encoder Resolution");
    t.Add(0x3240, 0x01, 4, RW, "Digital inputs control - Special Function Enable");
    t.Add(0x3240, 0x02, 4, RW, "Digital inputs control - Function Inverted");
    t.Add(0x3240, 0x06, 4, RW, "Digital inputs control - Input Range Select");
    t.Add(0x3243, 0x01, 4, RW, "Digital Input Homing Capture");
    t.Add(0x3701, 0x00, 2, RW, "Limit Switch Error Option Code");
    t.Add(0x4014, 0x01, 4, RO, "Voltage UB Power");
    t.Add(0x4014, 0x02, 4, RO, "Voltage UB Logic");
    t.Add(0x4014, 0x03, 4, RO, "Temperature PCB");
    t.Add(0x6000, 0x00, 1, RO, "Read Digital Input 8 Bit - Number of indexes supported", 0);
    t.AddRange(0x6000, 0x01, 0x08, 1, RO, "Read Digital Input 8 Bit");
    t.Add(0x6200, 0x00, 1, RO, "Write Digital Output 8 Bit - Number of indexes supported", 0);
    t.AddRange(0x6200, 0x01, 0x08, 1, RW, "Write Digital Output 8 Bit");
    t.Add(0x6040, 0x00, 2, RW, "Controlword");
    t.Add(0x6041, 0x00, 2, RO, "Statusword");
    t.Add(0x6060, 0x00, 1, RW, "Mode of Operation");
    t.Add(0x6061, 0x00, 1, RO, "Modes of operation display");
    t.Add(0x6062, 0x00, 4, RO, "Position Demand Value");
    t.Add(0x6063, 0x00, 4, RO, "Position Actual Internal Value");
    t.Add(0x6064, 0x00, 4, RO, "Position Actual Value");
    t.Add(0x6065, 0x00, 4, RW, "Following error window");
    t.Add(0x6066, 0x00, 2, RW, "Following error time out");
    t.Add(0x607A, 0x00, 4, RW, "Target Position");
    t.Add(0x607B, 0x01, 4, RW, "Position Range Limit Min");
    t.Add(0x607B, 0x02, 4, RW, "Position Range Limit Max");
    t.Add(0x607D, 0x01, 4, RW, "Min Position Limit");
    t.Add(0x607D, 0x02, 4, RW, "Max Position Limit");
    t.Add(0x6081, 0x00, 4, RW, "Profile Velocity");
    t.Add(0x6083, 0x00, 4, RW, "Profile Acceleration");
    t.Add(0x6084, 0x00, 4, RW, "Profile Deceleration");
    // The table is not sorted by index (0x607C follows 0x6084), so a binary search over it would
    // miss entries.
    t.Add(0x607C, 0x00, 4, RW, "Home Offset");
    t.Add(0x6098, 0x00, 1, RW, "Homing Method");
    t.AddRange(0x6099, 0x01, 0x02, 4, RW, "Speed during Search for Switch");
    t.Add(0x60A9, 0x00, 4, RW, "SI Unit Velocity");
    t.Add(0x60C1, 0x01, 4, RW, "1st set-point");
    t.Add(0x60C2, 0x01, 1, RW, "Interpolation time unit");
    t.Add(0x60C2, 0x02, 1, RW, "Interpolation time index");
    t.Add(0x60C4, 0x06, 1, RW, "Buffer clear");
    t.Add(0x60F2, 0x00, 2, RW, "Positioning Option Code");
    t.Add(0x60FF, 0x00, 4, RW, "Target Velocity");

    // PDO mapping: six objects of a count and four mapped objects each.
    const std::pair<int, const char*> mappings[] = {
        {0x1600, "Receive PDO 1 Mapping"},  {0x1601, "Receive PDO 2 Mapping"},  {0x1A00, "Transmit PDO 1 Mapping"},
        {0x1A01, "Transmit PDO 2 Mapping"}, {0x1A02, "Transmit PDO 3 Mapping"}, {0x1A03, "Transmit PDO 4 Mapping"},
    };
    const char* ordinals[] = {" - 1st Object", " - 2nd Object", " - 3rd Object", " - 4th Object"};
    // Five entries per object, 30 in all.
    for (const auto& [index, prefix] : mappings) {
        t.Add(index, 0x00, 1, RW, std::string(prefix) + " - Nr of objects");
        // Sub-index 0 holds the count, so the mapped objects start at 1: n = 0 gives sub-index 1
        // and " - 1st Object". The bound must match the length of `ordinals`.
        for (int n = 0; n < 4; ++n)
            t.Add(index, n + 1, 4, RW, std::string(prefix) + ordinals[n]);
    }
    // PDO communication parameters: receive PDOs without, transmit PDOs with inhibit time.
    const std::pair<int, const char*> communications[] = {
        {0x1400, "Receive PDO 1 Communication Parameter"},  {0x1401, "Receive PDO 2 Communication Parameter"},
        {0x1800, "Transmit PDO 1 Communication Parameter"}, {0x1801, "Transmit PDO 2 Communication Parameter"},
        {0x1802, "Transmit PDO 3 Communication Parameter"}, {0x1803, "Transmit PDO 4 Communication Parameter"},
    };
    for (const auto& [index, prefix] : communications) {
        t.Add(index, 0x01, 4, RW, std::string(prefix) + " - COD-ID");
        t.Add(index, 0x02, 1, RW, std::string(prefix) + " - Transmission Type");
        // The comparison relies on the transmit indices lying above the receive ones: 0x1401 gets
        // two entries, 0x1800 three, together 2 * 2 + 4 * 3 = 16.
        if (index >= 0x1800)
            t.Add(index, 0x03, 2, RW, std::string(prefix) + " - Inhibit Time");
    }

    t.Add(0x1017, 0x00, 2, RW, "Producer Heartbeat Time");
    t.Add(0x3202, 0x00, 4, RW, "Motor Drive Submode Select");
    t.Add(0x320A, 0x03, 4, RW, "Motor Drive Sensor Display Open Loop - Velocity");
    t.Add(0x320A, 0x04, 4, RW, "Motor Drive Sensor Display Open Loop - Position");
    t.Add(0x3212, 0x01, 1, RW, "Motor Drive Flags - Legacy Power Mode");
    return table;
}

} // namespace Velkor::Hardware

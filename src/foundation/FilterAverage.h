#pragma once

namespace DataTypes {

// Moving average over the last 1 to 25 values. The mean always divides by the
// whole window, so right after construction or a reset the result ramps up
// from 0 while the window fills.
class FilterAverage {
public:
    static constexpr int MAX_WINDOW = 25;

    // The window is limited to 1..25.
    explicit FilterAverage(int window);

    // Stores value in the next slot and returns the mean of the window.
    float GetNewAverage(float value);
    // The result of the last update; 0 before the first.
    float GetAverage() const { return m_Average; }
    // Clears every slot, the index and the average.
    void ResetFilter();

    int GetWindow() const { return m_Window; }

private:
    int m_Window;
    float m_Slots[MAX_WINDOW];
    int m_Index;
    float m_Average;
};

} // namespace DataTypes

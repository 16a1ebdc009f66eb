/*
 * Smooths a series of values with a ring of slots whose mean is computed anew on each update.
 */
#include "foundation/FilterAverage.h"

#include <algorithm>
#include <iterator>

namespace DataTypes {

FilterAverage::FilterAverage(int window)
    : m_Window(std::clamp(window, 1, MAX_WINDOW))
    , m_Slots{}
    , m_Index(0)
    , m_Average(0.0f)
{
}

float FilterAverage::GetNewAverage(float value)
{
    ++m_Index;
    if (m_Index >= m_Window)
        m_Index = 0;
    m_Slots[m_Index] = value;

    // Summing afresh keeps rounding errors from building up, as they could in a running sum.
    float sum = 0.0f;
    for (int i = 0; i < m_Window; ++i)
        sum += m_Slots[i];
    m_Average = sum / static_cast<float>(m_Window);
    return m_Average;
}

void FilterAverage::ResetFilter()
{
    std::fill(std::begin(m_Slots), std::end(m_Slots), 0.0f);
    m_Index = 0;
    m_Average = 0.0f;
}

} // namespace DataTypes

#pragma once

#include <cstdint>

namespace murmurex {

// Every constant of one run. The field order fixes the record's layout; the
// record itself never validates or derives anything (Simulation2d does).
struct Parameters {
    std::int32_t kN_BIRDS = 200;
    std::int32_t kM = 7;
    double kDELAY = 0.1;
    double kPT = 700.0;
    double kPD = 400.0;
    double kRT = 800.0;
    double kREP = 2.5;
    double kALI = 3.0;
    double kATT = 0.01;
    double kTIMESTEP = 0.1;
    double kPROBABILITY = 0.0002;
    double kEPSILON = 0.001;
    std::int32_t kBUFFER_CYCLES = 1;
    std::int32_t kRESERVED_1 = 500;
    std::int32_t kROUNDS = 2147483647;
    std::int32_t kRESERVED_2 = 30;
    std::int32_t kRESERVED_3 = 16;
    double kRESERVED_4 = 0.01;
    double kRESERVED_5 = 0.9802960494069208;
    float kRESERVED_6 = 2200.0f;
    float kRESERVED_7 = 400.0f;
    float kRESERVED_8 = 0.1f;
    std::int32_t kRESERVED_9 = 200;
    float kRESERVED_10 = 2000.0f;
    float kRESERVED_11 = 1200.0f;
    float kBOX_SIZE = 200.0f;
};

}  // namespace murmurex

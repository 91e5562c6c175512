#include "bench/bench_node.h"

bool is_lighting_data(canid_t id)
{
    return (id & ~canid_t{0xFF}) == LIGHTING_DATA_MASKED;
}

bool is_ccvs(const can_frame &f)
{
    return (f.can_id & CAN_EFF_FLAG) && ((f.can_id & CAN_EFF_MASK) >> 8 & 0xFFFF) == 0xFEF1;
}

const char *duty_text(bool on)
{
    return on ? "100" : "10";
}

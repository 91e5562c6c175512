// The soak's part of the report (a run that has TAG.soak_sent): its section and its goals.
#pragma once

#include <string>

void report_soak(const std::string &t);
void soak_goals(const std::string &t);

// The results of a bench run as `lightnode_benchtool report` reads them: the key=value lines
// of several VM runs, each key behind its run's tag ("t3.ingest_2000_sent=100000"), and
// machine=, the host's description; and what the report's sections share.
//
// - report_read fills the one table of results; the sections read it with num, str and has.
// - goal prints a goal with its figures, "met" or "NOT MET", and counts those not met.
#pragma once

#include <map>
#include <string>
#include <vector>

extern std::map<std::string, std::string> results;

void report_read(const char *path); // ends the program when PATH cannot be read

double num(const std::string &key);      // NaN when the run did not give it
std::string str(const std::string &key); // "?" when the run did not give it
bool has(const std::string &key);

std::vector<std::string> words_of(const std::string &text);
// The words, and the numbers, of a list-valued key; none when the run did not give it.
std::vector<std::string> list_of(const std::string &key);
std::vector<double> nums_of(const std::string &key);

// The runs in the order bench/run made them.
std::vector<std::string> run_tags();
// A run's tag with its VM: architecture, vCPUs, clocksource, placement.
std::string describe(const std::string &t);

// One row of the NAME_n, _min, _median, _p99 and _max figures under `key`, the label and the
// count in columns of the widths given.
void stats_row(const char *label, const std::string &key, int label_width, int n_width);

// One ingest run: the program in the node's place (the node, or the log floor) beside candump.
struct Ingest {
    double sent, per_s, lost, cd_lost, us, cd_us; // lost and us: the program's
};

// The figures under `prefix` (TAG.ingest_RUN_ or TAG.floor_RUN_), `who` naming the program's keys.
Ingest ingest_figures(const std::string &prefix, const char *who);
Ingest ingest_of(const std::string &t, const std::string &run);
Ingest floor_of(const std::string &t, const std::string &run);

void goal(bool met, const std::string &what);
int goals_missed();

// printf of up to four figures into a string.
std::string fmt(const char *format, double a, double b = 0, double c = 0, double d = 0);

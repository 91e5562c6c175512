#include "bench/report_results.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <err.h>

std::map<std::string, std::string> results;

void report_read(const char *path)
{
    std::ifstream in(path);
    if (!in)
        err(1, "%s", path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            results[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

double num(const std::string &key)
{
    const auto it = results.find(key);
    return it == results.end() ? std::nan("") : std::strtod(it->second.c_str(), nullptr);
}

std::string str(const std::string &key)
{
    const auto it = results.find(key);
    return it == results.end() ? "?" : it->second;
}

bool has(const std::string &key)
{
    return results.count(key) != 0;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

std::vector<std::string> list_of(const std::string &key)
{
    return has(key) ? words_of(str(key)) : std::vector<std::string>{};
}

std::vector<double> nums_of(const std::string &key)
{
    std::vector<double> out;
    for (const std::string &w : list_of(key))
        out.push_back(std::strtod(w.c_str(), nullptr));
    return out;
}

std::vector<std::string> run_tags()
{
    return list_of("runs");
}

std::string describe(const std::string &t)
{
    return t + ": " + str(t + ".vm_arch") + ", " + str(t + ".vm_nproc") + " vCPU(s), clocksource " +
           str(t + ".vm_clocksource") + ", " + str(t + ".placement");
}

void stats_row(const char *label, const std::string &key, int label_width, int n_width)
{
    std::printf("  %-*s %*.0f %9.2f %9.2f %9.2f %9.2f\n", label_width, label, n_width,
                num(key + "_n"), num(key + "_min"), num(key + "_median"), num(key + "_p99"),
                num(key + "_max"));
}

Ingest ingest_figures(const std::string &prefix, const char *who)
{
    Ingest r{};
    r.sent = num(prefix + "sent");
    r.per_s = r.sent / (num(prefix + "elapsed_ns") / 1e9);
    r.lost = r.sent - num(prefix + who + "_logged");
    r.cd_lost = r.sent - num(prefix + "candump_logged");
    r.us = num(prefix + who + "_ns") / 1e3 / r.sent;
    r.cd_us = num(prefix + "candump_ns") / 1e3 / r.sent;
    return r;
}

Ingest ingest_of(const std::string &t, const std::string &run)
{
    return ingest_figures(t + ".ingest_" + run + "_", "node");
}

Ingest floor_of(const std::string &t, const std::string &run)
{
    return ingest_figures(t + ".floor_" + run + "_", "floor");
}

namespace {

int missed = 0;

} // namespace

void goal(bool met, const std::string &what)
{
    if (!met)
        missed++;
    std::printf("  %-8s %s\n", met ? "met" : "NOT MET", what.c_str());
}

int goals_missed()
{
    return missed;
}

std::string fmt(const char *format, double a, double b, double c, double d)
{
    char text[256];
    (void)std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

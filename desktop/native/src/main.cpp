/*
 * Hands the whole process to run_app, which does not return.
 */
#include "lib/run.hpp"

int main() { zorvu::run_app(); }

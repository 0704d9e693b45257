/*
 * Program entry: hands everything to qm::app::run, which ends the process itself.
 */
#include "app/run.hpp"

int main() { qm::app::run(); }

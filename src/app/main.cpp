/*
 * The process entry hands over to app_main and returns its status.
 */
#include "app/desktop_run.h"

int main() { return oxel::app_main(); }

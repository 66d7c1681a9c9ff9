#include "app/run.h"

int main(int argc, char** argv) { return corvane::app::Main(argc, argv); }

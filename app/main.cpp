#include "app/app.h"

int main(int argc, char** argv) { return vantle::app::Main(argc, argv); }

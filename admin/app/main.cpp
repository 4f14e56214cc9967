// kestrun-search-admin: the administration application.
#include "app/AdminApplication.h"

int main(int argc, char** argv) { return RunAdminApplication(argc, argv); }

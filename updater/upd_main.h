// kovupdate's driver: brings the .kov files in the current directory from
// the version they were written by up to the present one.
//
// Before the first change it copies every .kov file to its .bak and leaves
// kovupdate.run beside them; while that marker is there (a run that was
// stopped), a new run keeps those backups, which hold the state before the
// first run, and carries on from the version the files reached. A run that
// finds a file of a version it has no converter for changes nothing.
#pragma once

// Exit code: 0 after a completed update, a forced stamp or a fresh install
// reported with -rpm; 1 when general.kov is missing or of a version this
// program cannot bring up to date, or when a step fails.
int upd_main(int argc, char** argv);

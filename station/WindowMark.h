#pragma once
// The operator window's own mark. The special updater builder copies only a
// program that carries it: a command-line program or any other file would
// start as something else than an updater.

// Keeps the mark in the program; called once at start-up.
void KeepWindowMark();

// The hostile soak: a show while strangers on the network do their worst, all at once.
#pragma once

// 512 universes at 40 frames a second to 16 controllers, and an Art-Net node that answers
// polls, for `seconds` of attack after a warm-up: meanwhile strangers flood the Art-Net port
// with polls and forged node replies, announce universes from many CIDs, send foreign and
// short datagrams, and hold the status page with trickling and slow clients while a reader
// asks it for the status every second. Prints the figures and the verdict; returns 0 when
// the frames reached the controllers at the show's rate, the reader was answered, and the
// descriptors, threads and memory of the program came back to where they were; 77 when it
// could not run (it needs root for its namespace).
int HostileSoak(double seconds);

// The prime search that sizes the page cache's hash multiplier. Reentrant.
#ifndef KORVANE_PLUGIN_XCOMM_OST_PRIME_H_
#define KORVANE_PLUGIN_XCOMM_OST_PRIME_H_

// The largest odd m <= n that is a prime (1 for n of 1 or 2). REQUIRES n >= 1.
unsigned ost_prime_below(unsigned n);

#endif  // KORVANE_PLUGIN_XCOMM_OST_PRIME_H_

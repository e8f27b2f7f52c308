// libcurl on Debian links librtmp, which brings a second TLS library (GnuTLS) into the process
// only to serve rtmp:// addresses; this program's transfers are limited to http and https over
// OpenSSL and never reach it. That library initialises itself while it is loaded (its crypto
// back-ends, ASN.1 trees, PKCS #11 modules), which left about 1 MiB resident for nothing. It asks
// the program through this weak hook whether to skip that implicit start; anything that used it
// would call gnutls_global_init itself, which still works. The symbol is exported from the
// executable (see CMakeLists.txt) so that the library's lookup finds it.
extern "C" int _gnutls_global_init_skip() { return 1; }

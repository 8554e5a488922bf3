// Stands in for libcurl.so.4 in tests: it exports every function the client looks up but
// curl_url_strerror. None of them may ever be called; the loader must refuse the library
// first, by that name.
extern "C" {
void curl_global_init() {}
void curl_version_info() {}
void curl_easy_init() {}
void curl_easy_cleanup() {}
void curl_easy_reset() {}
void curl_easy_setopt() {}
void curl_easy_perform() {}
void curl_easy_getinfo() {}
void curl_slist_append() {}
void curl_slist_free_all() {}
void curl_url() {}
void curl_url_set() {}
void curl_url_cleanup() {}
void curl_url_get() {}
void curl_free() {}
}

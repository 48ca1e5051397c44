// The download worker: one transfer of a URL into one file, by the rules every transfer of the
// run keeps (download_worker_curl.cpp on Linux, download_worker_winhttp.cpp on Windows; several at
// once through transfers.h).
#pragma once

#include <cstddef>
#include <string>

#include "download/write_failure.h"

// Every transfer (transfers.h) deletes and recreates its downloadPath and
// stores the response body of its url in it. The outcome is judged by the
// file it leaves: the body, a prefix of it, or an empty file after an HTTP
// status of 400 or above or a failed connection. When the file cannot be
// created it writes nothing and says so in its outcome (fileRefused,
// writeFailure). A redirect is not followed; a transfer that moves slower
// than 1 KiB/s for buildSettings().stallSeconds fails. A body longer than
// bodyLimitBytes is cut off at that length and fails the transfer.
//
// With a validatorPath, a transfer may resume: a part left in downloadPath
// with its validator beside it is not deleted but continued, asking for
// "Range: bytes=<part length>-" with "If-Range: <validator>"; a 206 for those
// bytes is appended, any other answer replaces the part. The validator
// (strong ETag, else Last-Modified) is written only for a 200 that names one
// and says "Accept-Ranges: bytes", once 1 MiB of its body has arrived (a
// smaller part is fetched whole again after a kill) or when the transfer is
// cut, whatever its length. When such a body is cut (a broken connection, a
// stall, no server) the part and its validator stay (partKept); otherwise the
// validator is removed, and a part no answer continued is emptied.
//
// Thread routine (argument unused): fetches currentUrl into the file named
// by currentFile (no validator, no bound) as the transfer shown, through
// fetchNow; when the file cannot be created it shows "Cannot open the file
// <currentFile> for writing. ..." Stores downloadDone true (release) as its
// last act on every path.
void downloadCurrentFile(void* argument);

// The one message the player sees for a file that cannot be written: "Cannot
// open the file <currentFile> for writing.  " and what cannotWriteReason
// says of failure, caption "Updating Error", OK only, no owner. Returns
// when the player has dismissed it.
void showFileInUseMessage(WriteFailure failure = WriteFailure::IN_USE);

// Why a file cannot be written, for the player: "Its name is too long.", "A
// file stands where one of its folders should be.", "A folder of that name is
// in the way.", "The disk is full.", "The disk is read-only.", "Access to it
// is denied: the file or its folder is read-only for you."; for a file in use
// (and any cause the system does not tell apart) "The file is in use.  Please
// close the game first to prevent this problem."
std::string cannotWriteReason(WriteFailure failure);

// The write callback (libcurl's, and the WinHTTP worker's for each piece):
// fwrite(data, size, count, stream).
std::size_t writeToFile(void* data, std::size_t size, std::size_t count, void* stream);
// libcurl's read callback: fread(buffer, size, count, stream); never called for a GET.
std::size_t readFromFile(void* buffer, std::size_t size, std::size_t count, void* stream);

/*
 * Gives the engine's failures fixed 16-bit numbers as compile-time constants, with 0 for no error.
 * ErrorCode is an alias of std::uint16_t and not an enum, so the compiler accepts a plain number
 * in its place and cannot overload on it separately from std::uint16_t. The constants are inline,
 * so every source file that includes the header shares one definition. Values rise from top to
 * bottom and none repeats, which lets them serve as distinct case labels in a switch.
 */
#pragma once

#include <cstdint>

namespace korvel {

// A 16-bit engine error code. Every failure inside the engine leaves as one of
// these plus a context; the message and name tables live with the engine core.
using ErrorCode = std::uint16_t;

// Zero is also what a value-initialised ErrorCode holds, and it is the one code that tests false
// in a condition.
inline constexpr ErrorCode KORVEL_NONE = 0;
// Neighbouring codes often share their high byte: 8705 is 34 * 256 + 1, and the codes up to 8711
// also have high byte 34. The runs have holes, such as 8707, so a table indexed by code minus a
// base needs empty slots.
inline constexpr ErrorCode KORVEL_BOF = 8705;
inline constexpr ErrorCode KORVEL_EOF = 8706;
inline constexpr ErrorCode KORVEL_KEYORRECDELETED = 8708;
inline constexpr ErrorCode KORVEL_NOCURRREC = 8709;
inline constexpr ErrorCode KORVEL_RECNOTFOUND = 8710;
inline constexpr ErrorCode KORVEL_ENDOFBLOB = 8711;
inline constexpr ErrorCode KORVEL_HEADERCORRUPT = 8961;
inline constexpr ErrorCode KORVEL_FILECORRUPT = 8962;
inline constexpr ErrorCode KORVEL_MEMOCORRUPT = 8963;
inline constexpr ErrorCode KORVEL_INDEXCORRUPT = 8965;
inline constexpr ErrorCode KORVEL_READERR = 9217;
inline constexpr ErrorCode KORVEL_WRITEERR = 9218;
inline constexpr ErrorCode KORVEL_RECTOOBIG = 9477;
inline constexpr ErrorCode KORVEL_TABLEFULL = 9479;
inline constexpr ErrorCode KORVEL_DATABASEFULL = 9480;
inline constexpr ErrorCode KORVEL_INTERNALLIMIT = 9482;
inline constexpr ErrorCode KORVEL_INDEXLIMIT = 9487;
inline constexpr ErrorCode KORVEL_FLDLIMIT = 9492;
inline constexpr ErrorCode KORVEL_OPENBLOBLIMIT = 9494;
inline constexpr ErrorCode KORVEL_BLOBLIMIT = 9498;
inline constexpr ErrorCode KORVEL_KEYVIOL = 9729;
inline constexpr ErrorCode KORVEL_MINVALERR = 9730;
inline constexpr ErrorCode KORVEL_MAXVALERR = 9731;
inline constexpr ErrorCode KORVEL_REQDERR = 9732;
inline constexpr ErrorCode KORVEL_OUTOFRANGE = 9985;
inline constexpr ErrorCode KORVEL_PRIMARYKEYREDEFINE = 9993;
inline constexpr ErrorCode KORVEL_INVALIDBLOBOFFSET = 9998;
// Numbering passes from four to five digits here, so codes written as text must be ordered by
// number: as strings, "10000" sorts before "9998".
inline constexpr ErrorCode KORVEL_INVALIDFLDTYPE = 10000;
inline constexpr ErrorCode KORVEL_INVALIDVCHKSTRUCT = 10006;
inline constexpr ErrorCode KORVEL_INDEXNAMEREQUIRED = 10010;
inline constexpr ErrorCode KORVEL_INVALIDPASSWORD = 10015;
inline constexpr ErrorCode KORVEL_INVALIDINDEXNAME = 10022;
inline constexpr ErrorCode KORVEL_INVALIDIDXDESC = 10023;
inline constexpr ErrorCode KORVEL_INVALIDKEY = 10026;
inline constexpr ErrorCode KORVEL_INDEXEXISTS = 10027;
inline constexpr ErrorCode KORVEL_INVALIDBLOBLEN = 10029;
inline constexpr ErrorCode KORVEL_INVALIDBLOBHANDLE = 10030;
inline constexpr ErrorCode KORVEL_TABLEOPEN = 10031;
inline constexpr ErrorCode KORVEL_INVALIDFIELDNAME = 10038;
inline constexpr ErrorCode KORVEL_NOSUCHFILTER = 10050;
inline constexpr ErrorCode KORVEL_INVALIDFILTER = 10051;
// Ten consecutive values form five lock and unlock pairs. The lock code is odd and its unlock
// partner is the next even number, as with 10229 and 10230, so an insertion inside the run would
// break the pairing.
inline constexpr ErrorCode KORVEL_LOCKREADLOCK = 10221;
inline constexpr ErrorCode KORVEL_LOCKREADUNLOCK = 10222;
inline constexpr ErrorCode KORVEL_LOCKWRITELOCK = 10223;
inline constexpr ErrorCode KORVEL_LOCKWRITEUNLOCK = 10224;
inline constexpr ErrorCode KORVEL_READLOCK = 10225;
inline constexpr ErrorCode KORVEL_READUNLOCK = 10226;
inline constexpr ErrorCode KORVEL_WRITELOCK = 10227;
inline constexpr ErrorCode KORVEL_WRITEUNLOCK = 10228;
inline constexpr ErrorCode KORVEL_TRANSLOCK = 10229;
inline constexpr ErrorCode KORVEL_TRANSUNLOCK = 10230;
inline constexpr ErrorCode KORVEL_LOCKED = 10241;
inline constexpr ErrorCode KORVEL_UNLOCKFAILED = 10242;
inline constexpr ErrorCode KORVEL_NEEDEXCLACCESS = 10253;
inline constexpr ErrorCode KORVEL_RECLOCKFAILED = 10258;
inline constexpr ErrorCode KORVEL_NOTSUFFTABLERIGHTS = 10498;
inline constexpr ErrorCode KORVEL_NOTABLOB = 10753;
// These are not errno numbers added to a base. KORVEL_OSEMFILE is 11008 + 4, while EMFILE is 24 on
// Linux, so a system error needs an explicit mapping to reach one of these codes.
inline constexpr ErrorCode KORVEL_OSENOENT = 11010;
inline constexpr ErrorCode KORVEL_OSEMFILE = 11012;
inline constexpr ErrorCode KORVEL_OSEACCES = 11013;
inline constexpr ErrorCode KORVEL_OSEBADF = 11014;
inline constexpr ErrorCode KORVEL_OSENOMEM = 11016;
inline constexpr ErrorCode KORVEL_OSENODEV = 11023;
inline constexpr ErrorCode KORVEL_OSENOTSAM = 11025;
inline constexpr ErrorCode KORVEL_OSUNKNOWN = 11047;
inline constexpr ErrorCode KORVEL_REMOTECOMMLOST = 11276;
inline constexpr ErrorCode KORVEL_REMOTEENCRYPTREQ = 11277;
inline constexpr ErrorCode KORVEL_REMOTEUNKNOWN = 11279;
inline constexpr ErrorCode KORVEL_REMOTECONNECT = 11280;
inline constexpr ErrorCode KORVEL_REMOTENOLOGIN = 11281;
inline constexpr ErrorCode KORVEL_REMOTEMAXCONNECT = 11282;
inline constexpr ErrorCode KORVEL_REMOTEADDRESSBLOCK = 11283;
inline constexpr ErrorCode KORVEL_REMOTECALLBACK = 11284;
inline constexpr ErrorCode KORVEL_REMOTECALLBACKERR = 11285;
inline constexpr ErrorCode KORVEL_REMOTEVERSION = 11286;
inline constexpr ErrorCode KORVEL_REMOTEINVLOGIN = 11287;
inline constexpr ErrorCode KORVEL_REMOTENOTAUTH = 11288;
inline constexpr ErrorCode KORVEL_REMOTENOTADMIN = 11289;
// Three groups of three follow in the same order, INV, NO and DUP, for USER, DB and DBUSER.
// Matching codes are therefore 3 apart: 11290, 11293 and 11296.
inline constexpr ErrorCode KORVEL_REMOTEINVUSER = 11290;
inline constexpr ErrorCode KORVEL_REMOTENOUSER = 11291;
inline constexpr ErrorCode KORVEL_REMOTEDUPUSER = 11292;
inline constexpr ErrorCode KORVEL_REMOTEINVDB = 11293;
inline constexpr ErrorCode KORVEL_REMOTENODB = 11294;
inline constexpr ErrorCode KORVEL_REMOTEDUPDB = 11295;
inline constexpr ErrorCode KORVEL_REMOTEINVDBUSER = 11296;
inline constexpr ErrorCode KORVEL_REMOTENODBUSER = 11297;
inline constexpr ErrorCode KORVEL_REMOTEDUPDBUSER = 11298;
inline constexpr ErrorCode KORVEL_REMOTEINVREQUEST = 11308;
inline constexpr ErrorCode KORVEL_IMPORTERROR = 11309;
inline constexpr ErrorCode KORVEL_EXPORTERROR = 11310;
inline constexpr ErrorCode KORVEL_LOADSTREAMERROR = 11312;
inline constexpr ErrorCode KORVEL_SAVESTREAMERROR = 11313;
inline constexpr ErrorCode KORVEL_TRIGGERERROR = 11314;
inline constexpr ErrorCode KORVEL_SQLPARSE = 11949;
inline constexpr ErrorCode KORVEL_SQLEXEC = 11950;
inline constexpr ErrorCode KORVEL_OLDVERSION = 12035;
inline constexpr ErrorCode KORVEL_BADSIGNATURE = 12036;
inline constexpr ErrorCode KORVEL_SEARCHCOLREQD = 12292;
inline constexpr ErrorCode KORVEL_TABLEEXISTS = 13060;
inline constexpr ErrorCode KORVEL_COMPRESS = 15001;
inline constexpr ErrorCode KORVEL_UNCOMPRESS = 15002;
// The highest value here, 15878, still fits a signed 16-bit integer, whose limit is 32767.
inline constexpr ErrorCode KORVEL_CANNOTLOADLDDRV = 15878;

}  // namespace korvel

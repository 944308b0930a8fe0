-- Wireshark dissector for the appliance's protocol: ONC RPC program 400010
-- version 1 over TCP port 2049, whose COMPOUND procedure carries the NFSv4
-- operations of src/nfs4/nfs4_prot.x, the five copy operations 59-63 of
-- that definition among them (not those of RFC 7862), and SEEK (69) as
-- RFC 7862 defines it.
--
-- Use:  tshark -X lua_script:tools/wireshark/nas400010.lua -r capture.pcapng
-- or copy it into a Lua plugin folder (tshark -G folders); the field names
-- and what they hold are in docs/CAPTURE.md.
--
-- Wireshark's RPC dissector has no Lua interface for a new program, so this
-- one owns TCP port 2049: a stream whose first call is to program 400010 is
-- dissected here (record marking, RPC call and reply, COMPOUND); any other
-- stream is refused, which hands it, unchanged, to Wireshark's own RPC
-- heuristics (NFS on program 100003 among them).

-- Loaded twice (an installed copy and -X lua_script): the first one stays.
-- Each script has globals of its own, so the mark goes into _G itself.
if rawget(_G, "nas400010_loaded") then
    io.stderr:write("nas400010.lua: already loaded from " .. _G.nas400010_loaded ..
                        "; this copy is not used\n")
    return
end
_G.nas400010_loaded = (debug.getinfo(1, "S").source or "?"):gsub("^@", "")

local PROGRAM = 400010
local VERSION = 1
local PORT = 2049

local band = bit32.band
local rshift = bit32.rshift
local lshift = bit32.lshift

local proto = Proto("nas400010", "NAS offload protocol (ONC RPC program 400010)")

---------------------------------------------------------------------------
-- Names
---------------------------------------------------------------------------

local nfsstat4 = {
    [0] = "NFS4_OK", [1] = "NFS4ERR_PERM", [2] = "NFS4ERR_NOENT", [5] = "NFS4ERR_IO",
    [6] = "NFS4ERR_NXIO", [13] = "NFS4ERR_ACCESS", [17] = "NFS4ERR_EXIST",
    [18] = "NFS4ERR_XDEV", [20] = "NFS4ERR_NOTDIR", [21] = "NFS4ERR_ISDIR",
    [22] = "NFS4ERR_INVAL", [27] = "NFS4ERR_FBIG", [28] = "NFS4ERR_NOSPC",
    [30] = "NFS4ERR_ROFS", [31] = "NFS4ERR_MLINK", [63] = "NFS4ERR_NAMETOOLONG",
    [66] = "NFS4ERR_NOTEMPTY", [69] = "NFS4ERR_DQUOT", [70] = "NFS4ERR_STALE",
    [10001] = "NFS4ERR_BADHANDLE", [10003] = "NFS4ERR_BAD_COOKIE",
    [10004] = "NFS4ERR_NOTSUPP", [10005] = "NFS4ERR_TOOSMALL",
    [10006] = "NFS4ERR_SERVERFAULT", [10007] = "NFS4ERR_BADTYPE",
    [10008] = "NFS4ERR_DELAY", [10009] = "NFS4ERR_SAME", [10010] = "NFS4ERR_DENIED",
    [10011] = "NFS4ERR_EXPIRED", [10012] = "NFS4ERR_LOCKED", [10013] = "NFS4ERR_GRACE",
    [10014] = "NFS4ERR_FHEXPIRED", [10015] = "NFS4ERR_SHARE_DENIED",
    [10016] = "NFS4ERR_WRONGSEC", [10017] = "NFS4ERR_CLID_INUSE",
    [10018] = "NFS4ERR_RESOURCE", [10019] = "NFS4ERR_MOVED",
    [10020] = "NFS4ERR_NOFILEHANDLE", [10021] = "NFS4ERR_MINOR_VERS_MISMATCH",
    [10022] = "NFS4ERR_STALE_CLIENTID", [10023] = "NFS4ERR_STALE_STATEID",
    [10024] = "NFS4ERR_OLD_STATEID", [10025] = "NFS4ERR_BAD_STATEID",
    [10026] = "NFS4ERR_BAD_SEQID", [10027] = "NFS4ERR_NOT_SAME",
    [10028] = "NFS4ERR_LOCK_RANGE", [10029] = "NFS4ERR_SYMLINK",
    [10030] = "NFS4ERR_RESTOREFH", [10031] = "NFS4ERR_LEASE_MOVED",
    [10032] = "NFS4ERR_ATTRNOTSUPP", [10033] = "NFS4ERR_NO_GRACE",
    [10034] = "NFS4ERR_RECLAIM_BAD", [10035] = "NFS4ERR_RECLAIM_CONFLICT",
    [10036] = "NFS4ERR_BADXDR", [10037] = "NFS4ERR_LOCKS_HELD",
    [10038] = "NFS4ERR_OPENMODE", [10039] = "NFS4ERR_BADOWNER",
    [10040] = "NFS4ERR_BADCHAR", [10041] = "NFS4ERR_BADNAME",
    [10042] = "NFS4ERR_BAD_RANGE", [10043] = "NFS4ERR_LOCK_NOTSUPP",
    [10044] = "NFS4ERR_OP_ILLEGAL", [10045] = "NFS4ERR_DEADLOCK",
    [10046] = "NFS4ERR_FILE_OPEN", [10047] = "NFS4ERR_ADMIN_REVOKED",
    [10048] = "NFS4ERR_CB_PATH_DOWN", [10049] = "NFS4ERR_BADIOMODE",
    [10050] = "NFS4ERR_BADLAYOUT", [10051] = "NFS4ERR_BAD_SESSION_DIGEST",
    [10052] = "NFS4ERR_BADSESSION", [10053] = "NFS4ERR_BADSLOT",
    [10054] = "NFS4ERR_COMPLETE_ALREADY", [10055] = "NFS4ERR_CONN_NOT_BOUND_TO_SESSION",
    [10056] = "NFS4ERR_DELEG_ALREADY_WANTED", [10057] = "NFS4ERR_BACK_CHAN_BUSY",
    [10058] = "NFS4ERR_LAYOUTTRYLATER", [10059] = "NFS4ERR_LAYOUTUNAVAILABLE",
    [10060] = "NFS4ERR_NOMATCHING_LAYOUT", [10061] = "NFS4ERR_RECALLCONFLICT",
    [10062] = "NFS4ERR_UNKNOWN_LAYOUTTYPE", [10063] = "NFS4ERR_SEQ_MISORDERED",
    [10064] = "NFS4ERR_SEQUENCE_POS", [10065] = "NFS4ERR_REQ_TOO_BIG",
    [10066] = "NFS4ERR_REP_TOO_BIG", [10067] = "NFS4ERR_REP_TOO_BIG_TO_CACHE",
    [10068] = "NFS4ERR_RETRY_UNCACHED_REP", [10069] = "NFS4ERR_UNSAFE_COMPOUND",
    [10070] = "NFS4ERR_TOO_MANY_OPS", [10071] = "NFS4ERR_OP_NOT_IN_SESSION",
    [10072] = "NFS4ERR_HASH_ALG_UNSUPP", [10074] = "NFS4ERR_CLIENTID_BUSY",
    [10075] = "NFS4ERR_PNFS_IO_HOLE", [10076] = "NFS4ERR_SEQ_FALSE_RETRY",
    [10077] = "NFS4ERR_BAD_HIGH_SLOT", [10078] = "NFS4ERR_DEADSESSION",
    [10079] = "NFS4ERR_ENCR_ALG_UNSUPP", [10080] = "NFS4ERR_PNFS_NO_LAYOUT",
    [10081] = "NFS4ERR_NOT_ONLY_OP", [10082] = "NFS4ERR_WRONG_CRED",
    [10083] = "NFS4ERR_WRONG_TYPE", [10084] = "NFS4ERR_DIRDELEG_UNAVAIL",
    [10085] = "NFS4ERR_REJECT_DELEG", [10086] = "NFS4ERR_RETURNCONFLICT",
    [10087] = "NFS4ERR_DELEG_REVOKED",
}

-- nfs_opnum4 of our definition; SEEK (RFC 7862) is the second site's pull.
local opnames = {
    [3] = "ACCESS", [4] = "CLOSE", [5] = "COMMIT", [6] = "CREATE", [7] = "DELEGPURGE",
    [8] = "DELEGRETURN", [9] = "GETATTR", [10] = "GETFH", [11] = "LINK", [12] = "LOCK",
    [13] = "LOCKT", [14] = "LOCKU", [15] = "LOOKUP", [16] = "LOOKUPP", [17] = "NVERIFY",
    [18] = "OPEN", [19] = "OPENATTR", [20] = "OPEN_CONFIRM", [21] = "OPEN_DOWNGRADE",
    [22] = "PUTFH", [23] = "PUTPUBFH", [24] = "PUTROOTFH", [25] = "READ", [26] = "READDIR",
    [27] = "READLINK", [28] = "REMOVE", [29] = "RENAME", [30] = "RENEW",
    [31] = "RESTOREFH", [32] = "SAVEFH", [33] = "SECINFO", [34] = "SETATTR",
    [35] = "SETCLIENTID", [36] = "SETCLIENTID_CONFIRM", [37] = "VERIFY", [38] = "WRITE",
    [39] = "RELEASE_LOCKOWNER", [40] = "BACKCHANNEL_CTL", [41] = "BIND_CONN_TO_SESSION",
    [42] = "EXCHANGE_ID", [43] = "CREATE_SESSION", [44] = "DESTROY_SESSION",
    [45] = "FREE_STATEID", [46] = "GET_DIR_DELEGATION", [47] = "GETDEVICEINFO",
    [48] = "GETDEVICELIST", [49] = "LAYOUTCOMMIT", [50] = "LAYOUTGET",
    [51] = "LAYOUTRETURN", [52] = "SECINFO_NO_NAME", [53] = "SEQUENCE", [54] = "SET_SSV",
    [55] = "TEST_STATEID", [56] = "WANT_DELEGATION", [57] = "DESTROY_CLIENTID",
    [58] = "RECLAIM_COMPLETE", [59] = "COPY_NOTIFY", [60] = "COPY_REVOKE", [61] = "COPY",
    [62] = "COPY_ABORT", [63] = "COPY_STATUS", [69] = "SEEK", [10044] = "ILLEGAL",
}

local attrnames = {
    [0] = "supported_attrs", "type", "fh_expire_type", "change", "size", "link_support",
    "symlink_support", "named_attr", "fsid", "unique_handles", "lease_time", "rdattr_error",
    "acl", "aclsupport", "archive", "cansettime", "case_insensitive", "case_preserving",
    "chown_restricted", "filehandle", "fileid", "files_avail", "files_free", "files_total",
    "fs_locations", "hidden", "homogeneous", "maxfilesize", "maxlink", "maxname", "maxread",
    "maxwrite", "mimetype", "mode", "no_trunc", "numlinks", "owner", "owner_group",
    "quota_avail_hard", "quota_avail_soft", "quota_used", "rawdev", "space_avail",
    "space_free", "space_total", "space_used", "system", "time_access", "time_access_set",
    "time_backup", "time_create", "time_delta", "time_metadata", "time_modify",
    "time_modify_set", "mounted_on_fileid", "dir_notif_delay", "dirent_notif_delay", "dacl",
    "sacl", "change_policy", "fs_status", "fs_layout_types", "layout_hint", "layout_types",
    "layout_blksize", "layout_alignment", "fs_locations_info", "mdsthreshold",
    "retention_get", "retention_set", "retentevt_get", "retentevt_set", "retention_hold",
    "mode_set_masked", "suppattr_exclcreat", "fs_charset_cap", "space_reserve",
}

local msgtypes = {[0] = "Call", [1] = "Reply"}
local procnames = {[0] = "NULL", [1] = "COMPOUND"}
local programs = {[PROGRAM] = "NAS offload"}
local flavors = {[0] = "AUTH_NONE", [1] = "AUTH_UNIX", [2] = "AUTH_SHORT", [3] = "AUTH_DH",
                 [6] = "RPCSEC_GSS"}
local replystats = {[0] = "MSG_ACCEPTED", [1] = "MSG_DENIED"}
local acceptstats = {[0] = "SUCCESS", [1] = "PROG_UNAVAIL", [2] = "PROG_MISMATCH",
                     [3] = "PROC_UNAVAIL", [4] = "GARBAGE_ARGS", [5] = "SYSTEM_ERR"}
local rejectstats = {[0] = "RPC_MISMATCH", [1] = "AUTH_ERROR"}
local authstats = {[0] = "AUTH_OK", [1] = "AUTH_BADCRED", [2] = "AUTH_REJECTEDCRED",
                   [3] = "AUTH_BADVERF", [4] = "AUTH_REJECTEDVERF", [5] = "AUTH_TOOWEAK",
                   [6] = "AUTH_INVALIDRESP", [7] = "AUTH_FAILED"}
local ftypes4 = {[1] = "NF4REG", [2] = "NF4DIR", [3] = "NF4BLK", [4] = "NF4CHR",
                 [5] = "NF4LNK", [6] = "NF4SOCK", [7] = "NF4FIFO", [8] = "NF4ATTRDIR",
                 [9] = "NF4NAMEDATTR"}
local opentypes = {[0] = "OPEN4_NOCREATE", [1] = "OPEN4_CREATE"}
local createmodes = {[0] = "UNCHECKED4", [1] = "GUARDED4", [2] = "EXCLUSIVE4",
                     [3] = "EXCLUSIVE4_1"}
local claimtypes = {[0] = "CLAIM_NULL", [1] = "CLAIM_PREVIOUS", [2] = "CLAIM_DELEGATE_CUR",
                    [3] = "CLAIM_DELEGATE_PREV", [4] = "CLAIM_FH", [5] = "CLAIM_DELEG_CUR_FH",
                    [6] = "CLAIM_DELEG_PREV_FH"}
local delegtypes = {[0] = "OPEN_DELEGATE_NONE", [1] = "OPEN_DELEGATE_READ",
                    [2] = "OPEN_DELEGATE_WRITE", [3] = "OPEN_DELEGATE_NONE_EXT"}
local whynone = {[0] = "WND4_NOT_WANTED", [1] = "WND4_CONTENTION", [2] = "WND4_RESOURCE",
                 [3] = "WND4_NOT_SUPP_FTYPE", [4] = "WND4_WRITE_DELEG_NOT_SUPP_FTYPE",
                 [5] = "WND4_NOT_SUPP_UPGRADE", [6] = "WND4_NOT_SUPP_DOWNGRADE",
                 [7] = "WND4_CANCELLED", [8] = "WND4_IS_DIR"}
local limitby = {[1] = "NFS_LIMIT_SIZE", [2] = "NFS_LIMIT_BLOCKS"}
local netloctypes = {[0] = "NL4_NAME", [1] = "NL4_URL", [2] = "NL4_NETADDR"}
local stablehow = {[0] = "UNSTABLE4", [1] = "DATA_SYNC4", [2] = "FILE_SYNC4"}
local contents = {[0] = "NFS4_CONTENT_DATA", [1] = "NFS4_CONTENT_HOLE"}
local share_access = {[1] = "OPEN4_SHARE_ACCESS_READ", [2] = "OPEN4_SHARE_ACCESS_WRITE",
                      [3] = "OPEN4_SHARE_ACCESS_BOTH"}
local share_deny = {[0] = "OPEN4_SHARE_DENY_NONE", [1] = "OPEN4_SHARE_DENY_READ",
                    [2] = "OPEN4_SHARE_DENY_WRITE", [3] = "OPEN4_SHARE_DENY_BOTH"}
local timehow = {[0] = "SET_TO_SERVER_TIME4", [1] = "SET_TO_CLIENT_TIME4"}

local function name_of(tbl, v, unknown)
    return tbl[v] or string.format("%s (%d)", unknown or "unknown", v)
end

---------------------------------------------------------------------------
-- Fields
---------------------------------------------------------------------------

local F = {}
local function field(key, f)
    F[key] = f
end

-- Record marking and RPC
field("fraglen", ProtoField.uint32("nas400010.fraglen", "Fragment length"))
field("lastfrag", ProtoField.bool("nas400010.lastfrag", "Last fragment"))
field("xid", ProtoField.uint32("nas400010.xid", "XID", base.HEX))
field("msgtyp", ProtoField.uint32("nas400010.msgtyp", "Message type", base.DEC, msgtypes))
field("rpcvers", ProtoField.uint32("nas400010.rpcvers", "RPC version"))
field("prog", ProtoField.uint32("nas400010.prog", "Program", base.DEC, programs))
field("vers", ProtoField.uint32("nas400010.vers", "Program version"))
field("proc", ProtoField.uint32("nas400010.proc", "Procedure", base.DEC, procnames))
field("cred", ProtoField.none("nas400010.cred", "Credentials"))
field("cred_flavor", ProtoField.uint32("nas400010.cred.flavor", "Flavor", base.DEC, flavors))
field("cred_len", ProtoField.uint32("nas400010.cred.length", "Length"))
field("verf", ProtoField.none("nas400010.verf", "Verifier"))
field("verf_flavor", ProtoField.uint32("nas400010.verf.flavor", "Flavor", base.DEC, flavors))
field("verf_len", ProtoField.uint32("nas400010.verf.length", "Length"))
field("stamp", ProtoField.uint32("nas400010.auth.stamp", "Stamp", base.HEX))
field("machine", ProtoField.string("nas400010.auth.machinename", "Machine name"))
field("uid", ProtoField.uint32("nas400010.auth.uid", "UID"))
field("gid", ProtoField.uint32("nas400010.auth.gid", "GID"))
field("gids", ProtoField.uint32("nas400010.auth.gids", "Auxiliary GIDs"))
field("authgid", ProtoField.uint32("nas400010.auth.aux_gid", "Auxiliary GID"))
field("authbody", ProtoField.bytes("nas400010.auth.body", "Body"))
field("replystat", ProtoField.uint32("nas400010.replystat", "Reply state", base.DEC, replystats))
field("acceptstat", ProtoField.uint32("nas400010.acceptstat", "Accept state", base.DEC,
                                      acceptstats))
field("rejectstat", ProtoField.uint32("nas400010.rejectstat", "Reject state", base.DEC,
                                      rejectstats))
field("authstat", ProtoField.uint32("nas400010.authstat", "Auth state", base.DEC, authstats))
field("mismatch_low", ProtoField.uint32("nas400010.mismatch.low", "Lowest version"))
field("mismatch_high", ProtoField.uint32("nas400010.mismatch.high", "Highest version"))
field("call_in", ProtoField.framenum("nas400010.call_in", "Call in", base.NONE, frametype.REQUEST))
field("reply_in", ProtoField.framenum("nas400010.reply_in", "Reply in", base.NONE,
                                      frametype.RESPONSE))
field("time", ProtoField.relative_time("nas400010.time", "Time from call"))
field("call_ops", ProtoField.string("nas400010.call.ops", "Operations of the call"))
field("call_tag", ProtoField.string("nas400010.call.tag", "Tag of the call"))
field("cut", ProtoField.bool("nas400010.cut", "Record cut by the capture"))
field("continuation", ProtoField.framenum("nas400010.continuation",
                                          "Continuation of the record begun in"))
field("data", ProtoField.bytes("nas400010.data", "Undissected bytes"))

-- COMPOUND
field("tag", ProtoField.string("nas400010.tag", "Tag"))
field("minorversion", ProtoField.uint32("nas400010.minorversion", "Minor version"))
field("status", ProtoField.uint32("nas400010.status", "Status", base.DEC, nfsstat4))
field("ops", ProtoField.uint32("nas400010.ops", "Operations"))
field("opcode", ProtoField.uint32("nas400010.opcode", "Operation", base.DEC, opnames))
field("opstatus", ProtoField.uint32("nas400010.opstatus", "Status", base.DEC, nfsstat4))

-- Shared types
field("stateid", ProtoField.none("nas400010.stateid", "stateid"))
field("stateid_seqid", ProtoField.uint32("nas400010.stateid.seqid", "seqid"))
field("stateid_other", ProtoField.bytes("nas400010.stateid.other", "other"))
field("fh", ProtoField.bytes("nas400010.fh", "File handle"))
field("fh_len", ProtoField.uint32("nas400010.fh.length", "File handle length"))
field("component", ProtoField.string("nas400010.component", "Name"))
field("seqid", ProtoField.uint32("nas400010.seqid", "seqid"))
field("clientid", ProtoField.uint64("nas400010.clientid", "Client ID", base.HEX))
field("bitmap", ProtoField.none("nas400010.bitmap", "Attribute mask"))
field("bitmap_len", ProtoField.uint32("nas400010.bitmap.length", "Words"))
field("bitmap_word", ProtoField.uint32("nas400010.bitmap.word", "Word", base.HEX))
field("attr", ProtoField.uint32("nas400010.attr", "Attribute", base.DEC, attrnames))
field("attr_vals", ProtoField.bytes("nas400010.attr_vals", "Attribute values"))
field("attr_vals_len", ProtoField.uint32("nas400010.attr_vals.length", "Length of the values"))
field("cinfo_atomic", ProtoField.bool("nas400010.cinfo.atomic", "Atomic"))
field("cinfo_before", ProtoField.uint64("nas400010.cinfo.before", "Change before"))
field("cinfo_after", ProtoField.uint64("nas400010.cinfo.after", "Change after"))
field("verifier", ProtoField.bytes("nas400010.verifier", "Verifier"))
field("offset", ProtoField.uint64("nas400010.offset", "Offset"))
field("count", ProtoField.uint32("nas400010.count", "Count"))
field("netloc", ProtoField.none("nas400010.netloc", "Server location"))
field("netloc_type", ProtoField.uint32("nas400010.netloc.type", "Type", base.DEC, netloctypes))
field("netloc_name", ProtoField.string("nas400010.netloc.name", "Name"))
field("netloc_url", ProtoField.string("nas400010.netloc.url", "URL"))
field("netid", ProtoField.string("nas400010.netaddr.netid", "Network ID"))
field("uaddr", ProtoField.string("nas400010.netaddr.addr", "Universal address"))
field("uaddr_host", ProtoField.string("nas400010.netaddr.host", "Host"))
field("uaddr_port", ProtoField.uint16("nas400010.netaddr.port", "Port"))
field("ace_type", ProtoField.uint32("nas400010.ace.type", "ACE type"))
field("ace_flag", ProtoField.uint32("nas400010.ace.flag", "ACE flags", base.HEX))
field("ace_mask", ProtoField.uint32("nas400010.ace.access_mask", "ACE access mask", base.HEX))
field("ace_who", ProtoField.string("nas400010.ace.who", "ACE who"))

-- Attribute values
field("a_size", ProtoField.uint64("nas400010.fattr4.size", "size"))
field("a_mode", ProtoField.uint32("nas400010.fattr4.mode", "mode", base.OCT))
field("a_owner", ProtoField.string("nas400010.fattr4.owner", "owner"))
field("a_owner_group", ProtoField.string("nas400010.fattr4.owner_group", "owner_group"))
field("a_space_used", ProtoField.uint64("nas400010.fattr4.space_used", "space_used"))
field("a_space_reserve", ProtoField.bool("nas400010.fattr4.space_reserve", "space_reserve"))
field("a_type", ProtoField.uint32("nas400010.fattr4.type", "type", base.DEC, ftypes4))
field("a_u64", ProtoField.uint64("nas400010.fattr4.uint64", "Value"))
field("a_u32", ProtoField.uint32("nas400010.fattr4.uint32", "Value"))
field("a_bool", ProtoField.bool("nas400010.fattr4.bool", "Value"))
field("a_string", ProtoField.string("nas400010.fattr4.string", "Value"))
field("a_seconds", ProtoField.int64("nas400010.fattr4.seconds", "Seconds"))
field("a_nseconds", ProtoField.uint32("nas400010.fattr4.nseconds", "Nanoseconds"))
field("a_timehow", ProtoField.uint32("nas400010.fattr4.set_it", "How", base.DEC, timehow))

-- ACCESS, COMMIT, WRITE
field("access", ProtoField.uint32("nas400010.access", "Access", base.HEX))
field("access_supported", ProtoField.uint32("nas400010.access.supported", "Supported", base.HEX))
field("stable", ProtoField.uint32("nas400010.write.stable", "Stable", base.DEC, stablehow))
field("write_data", ProtoField.bytes("nas400010.write.data", "Data"))

-- OPEN
field("share_access", ProtoField.uint32("nas400010.open.share_access", "Share access", base.HEX,
                                        share_access))
field("share_deny", ProtoField.uint32("nas400010.open.share_deny", "Share deny", base.HEX,
                                      share_deny))
field("open_owner", ProtoField.bytes("nas400010.open.owner", "Open owner"))
field("opentype", ProtoField.uint32("nas400010.open.opentype", "Open type", base.DEC, opentypes))
field("createmode", ProtoField.uint32("nas400010.open.createmode", "Create mode", base.DEC,
                                      createmodes))
field("createverf", ProtoField.bytes("nas400010.open.createverf", "Create verifier"))
field("claim", ProtoField.uint32("nas400010.open.claim_type", "Claim", base.DEC, claimtypes))
field("delegate_type", ProtoField.uint32("nas400010.open.claim_delegate_type",
                                         "Delegation type reclaimed", base.DEC, delegtypes))
field("rflags", ProtoField.uint32("nas400010.open.rflags", "Result flags", base.HEX))
field("rflags_confirm", ProtoField.bool("nas400010.open.rflags.confirm", "CONFIRM", 32, nil, 0x2))
field("rflags_posix", ProtoField.bool("nas400010.open.rflags.locktype_posix", "LOCKTYPE_POSIX", 32,
                                      nil, 0x4))
field("rflags_preserve", ProtoField.bool("nas400010.open.rflags.preserve_unlinked",
                                         "PRESERVE_UNLINKED", 32, nil, 0x8))
field("rflags_notify", ProtoField.bool("nas400010.open.rflags.may_notify_lock", "MAY_NOTIFY_LOCK",
                                       32, nil, 0x20))
field("delegation", ProtoField.uint32("nas400010.open.delegation_type", "Delegation", base.DEC,
                                      delegtypes))
field("recall", ProtoField.bool("nas400010.open.recall", "Recall"))
field("why_none", ProtoField.uint32("nas400010.open.why_no_delegation", "Why no delegation",
                                    base.DEC, whynone))
field("will_signal", ProtoField.bool("nas400010.open.server_will", "Server will push or signal"))
field("limitby", ProtoField.uint32("nas400010.open.limitby", "Space limit by", base.DEC, limitby))
field("filesize", ProtoField.uint64("nas400010.open.filesize", "File size limit"))
field("num_blocks", ProtoField.uint32("nas400010.open.num_blocks", "Blocks"))
field("bytes_per_block", ProtoField.uint32("nas400010.open.bytes_per_block", "Bytes per block"))

-- SETCLIENTID
field("client_verifier", ProtoField.bytes("nas400010.setclientid.verifier", "Client verifier"))
field("client_id", ProtoField.bytes("nas400010.setclientid.id", "Client name"))
field("cb_program", ProtoField.uint32("nas400010.setclientid.cb_program", "Callback program",
                                      base.HEX))
field("cb_ident", ProtoField.uint32("nas400010.setclientid.callback_ident", "Callback ident",
                                    base.HEX))
field("confirm", ProtoField.bytes("nas400010.setclientid_confirm", "Confirm verifier"))

-- READ, SEEK
field("read_offset", ProtoField.uint64("nas400010.read.offset", "Offset"))
field("read_count", ProtoField.uint32("nas400010.read.count", "Count"))
field("read_eof", ProtoField.bool("nas400010.read.eof", "End of file"))
field("read_len", ProtoField.uint32("nas400010.read.data_length", "Data length"))
field("read_data", ProtoField.bytes("nas400010.read.data", "Data"))
field("seek_offset", ProtoField.uint64("nas400010.seek.offset", "Offset"))
field("seek_what", ProtoField.uint32("nas400010.seek.what", "What", base.DEC, contents))
field("seek_eof", ProtoField.bool("nas400010.seek.eof", "End of file"))
field("seek_result", ProtoField.uint64("nas400010.seek.result_offset", "Offset found"))

-- The copy operations
field("cn_lease_s", ProtoField.int64("nas400010.copy_notify.lease_seconds", "Lease time, seconds"))
field("cn_lease_ns", ProtoField.uint32("nas400010.copy_notify.lease_nseconds",
                                       "Lease time, nanoseconds"))
field("cn_servers", ProtoField.uint32("nas400010.copy_notify.source_servers",
                                      "Source server locations"))
field("c_src_offset", ProtoField.uint64("nas400010.copy.src_offset", "Source offset"))
field("c_dst_offset", ProtoField.uint64("nas400010.copy.dst_offset", "Destination offset"))
field("c_count", ProtoField.uint64("nas400010.copy.count", "Count"))
field("c_flags", ProtoField.uint32("nas400010.copy.flags", "Flags", base.HEX))
field("c_guarded", ProtoField.bool("nas400010.copy.flags.guarded", "GUARDED", 32, nil, 0x1))
field("c_whole", ProtoField.bool("nas400010.copy.flags.whole_file", "WHOLE_FILE", 32, nil, 0x4))
field("c_other", ProtoField.uint32("nas400010.copy.flags.other", "Other bits", base.HEX, nil,
                                   0xfffffffa))
field("c_dest", ProtoField.string("nas400010.copy.destination", "Destination name"))
field("c_servers", ProtoField.uint32("nas400010.copy.source_servers", "Source server locations"))
field("c_ids", ProtoField.uint32("nas400010.copy.callback_ids", "Callback IDs"))
field("c_async", ProtoField.bool("nas400010.copy.async", "Runs in the background"))
field("c_copied", ProtoField.uint64("nas400010.copy.bytes_copied", "Bytes copied before the error"))
field("cs_copied", ProtoField.uint64("nas400010.copy_status.bytes_copied", "Bytes copied"))
field("cs_ncomplete", ProtoField.uint32("nas400010.copy_status.complete_count", "Completions"))
field("cs_complete", ProtoField.uint32("nas400010.copy_status.complete", "Completion status",
                                       base.DEC, nfsstat4))
field("cs_state", ProtoField.string("nas400010.copy_status.state", "Copy"))

local fieldlist = {}
for _, f in pairs(F) do
    fieldlist[#fieldlist + 1] = f
end
proto.fields = fieldlist

local E = {
    truncated = ProtoExpert.new("nas400010.truncated", "Record ends inside a field",
                                expert.group.MALFORMED, expert.severity.ERROR),
    count = ProtoExpert.new("nas400010.bad_count", "Array count beyond the bytes present",
                            expert.group.MALFORMED, expert.severity.ERROR),
    length = ProtoExpert.new("nas400010.bad_length", "Length beyond the bytes present",
                             expert.group.MALFORMED, expert.severity.ERROR),
    value = ProtoExpert.new("nas400010.bad_value", "Value outside the protocol",
                            expert.group.MALFORMED, expert.severity.ERROR),
    unknown_op = ProtoExpert.new("nas400010.unknown_op", "Operation not in the protocol",
                                 expert.group.MALFORMED, expert.severity.ERROR),
    unknown_status = ProtoExpert.new("nas400010.unknown_status", "Status not in the protocol",
                                     expert.group.PROTOCOL, expert.severity.ERROR),
    rpc = ProtoExpert.new("nas400010.bad_rpc", "RPC message outside RFC 5531",
                          expert.group.MALFORMED, expert.severity.ERROR),
    trailing = ProtoExpert.new("nas400010.trailing", "Bytes after the end of the message",
                               expert.group.MALFORMED, expert.severity.WARN),
    undecoded = ProtoExpert.new("nas400010.undecoded", "Not decoded by this dissector",
                                expert.group.UNDECODED, expert.severity.WARN),
    status = ProtoExpert.new("nas400010.error_status", "Operation failed",
                             expert.group.RESPONSE_CODE, expert.severity.NOTE),
    no_call = ProtoExpert.new("nas400010.no_call", "The call of this reply is not in the capture",
                              expert.group.SEQUENCE, expert.severity.NOTE),
}
proto.experts = {E.truncated, E.count, E.length, E.value, E.unknown_op, E.unknown_status,
                 E.rpc, E.trailing, E.undecoded, E.status, E.no_call}

---------------------------------------------------------------------------
-- Reading XDR
---------------------------------------------------------------------------

-- A cursor over one record in `tvb`: bytes from `pos` up to `stop`, of which
-- those before `cut` are in this tvb. Past `stop` the record has ended (a
-- read there is malformed); between `cut` and `stop` the bytes exist but the
-- capture does not hold them (its snap length, or a record that goes on in
-- segments that cannot be reassembled), which is not malformed.
local Cur = {}
Cur.__index = Cur

local function cursor(tvb, pos, stop, cut)
    return setmetatable({tvb = tvb, pos = pos, stop = stop, cut = math.min(cut, stop)}, Cur)
end

-- Errors a cursor raises, caught per record (a Lua error of any other kind
-- is a fault of this dissector and goes on to Wireshark as one).
local function stop_with(kind, what, need)
    error({nas = kind, what = what, need = need}, 0)
end

function Cur:left()
    return self.stop - self.pos
end

function Cur:need(n, what)
    if self.pos + n > self.stop then
        stop_with("truncated", what, n)
    end
    if self.pos + n > self.cut then
        stop_with("cut", what, n)
    end
end

function Cur:range(n)
    return self.tvb:range(self.pos, n)
end

-- The first bytes (at most n) of what follows, as far as the capture holds
-- them: the range of a subtree whose length is set once it is read.
function Cur:head(n)
    return self:range(math.min(n, math.max(0, self.cut - self.pos)))
end

-- What the capture holds of the rest of the record.
function Cur:rest()
    return self:head(self:left())
end

function Cur:u32(tree, f, what)
    self:need(4, what)
    local r = self:range(4)
    local v = r:uint()
    local item = tree:add(f, r)
    self.pos = self.pos + 4
    return v, item
end

function Cur:u64(tree, f, what)
    self:need(8, what)
    local r = self:range(8)
    local v = r:uint64()
    local item = tree:add(f, r)
    self.pos = self.pos + 8
    return v, item
end

function Cur:i64(tree, f, what)
    self:need(8, what)
    local r = self:range(8)
    local v = r:int64()
    local item = tree:add(f, r)
    self.pos = self.pos + 8
    return v, item
end

function Cur:bool(tree, f, what)
    self:need(4, what)
    local r = self:range(4)
    local v = r:uint()
    local item = tree:add(f, r, v ~= 0)
    if v > 1 then
        item:add_tvb_expert_info(E.value, r, string.format("%s: boolean %d is neither 0 nor 1",
                                                           what, v))
    end
    self.pos = self.pos + 4
    return v ~= 0, item
end

function Cur:fixed(tree, f, n, what)
    self:need(n, what)
    local r = self:range(n)
    local item = tree:add(f, r)
    self.pos = self.pos + n
    return r:bytes():tohex(true), item
end

-- The length word of an opaque, a string or an array (shown as field `f`,
-- or not at all when nil), checked against the bytes the record still
-- holds (each element taking at least `unit` bytes). A length beyond them
-- is marked; an opaque stops there, an array goes on with the elements
-- that are there.
function Cur:length(tree, f, what, unit, limit, expert_field)
    self:need(4, what)
    local r = self:range(4)
    local n, item = r:uint(), tree
    if f then
        item = tree:add(f, r)
    end
    self.pos = self.pos + 4
    local room = self:left()
    if n * unit > room then
        item:add_tvb_expert_info(expert_field, r,
                                 string.format("%s: %d %s, but only %d bytes are left", what, n,
                                               unit == 1 and "bytes" or "elements", room))
        if unit == 1 then
            stop_with("marked", what)
        end
    end
    if limit and n > limit then
        item:add_tvb_expert_info(E.value, r,
                                 string.format("%s: %d is over the limit of %d", what, n, limit))
    end
    return n, item
end

function Cur:count(tree, f, what, unit, limit)
    return self:length(tree, f, what, unit or 4, limit, E.count)
end

-- An opaque<> or string<>: length, bytes and padding. `f_len` may be nil
-- (the length then shows only in the item's range). Bytes the capture cut
-- are shown as far as they go. Returns the bytes as a Lua string.
function Cur:opaque(tree, f, what, f_len, limit)
    local n = self:length(tree, f_len, what, 1, limit, E.length)
    local padded = n + (4 - n % 4) % 4
    -- Items cover the bytes of the value only: a value given apart from
    -- its range would be copied for the range's length.
    if self.pos + n > self.cut then
        local have = math.max(0, self.cut - self.pos)
        local item = tree:add(f, self:range(have))
        item:append_text(string.format(" [%d of %d bytes captured]", have, n))
        stop_with("cut", what, n)
    end
    local r = self:range(n)
    local raw = n > 0 and r:raw() or ""
    local item = tree:add(f, r)
    if padded > n then
        self:need(padded, what .. " padding")
    end
    self.pos = self.pos + padded
    return raw, item
end

-- The same for fields shown as text (strings, names, tags).
function Cur:str(tree, f, what, limit)
    return self:opaque(tree, f, what, nil, limit)
end

---------------------------------------------------------------------------
-- Shared types
---------------------------------------------------------------------------

-- Shows an opaque name as text too when it is printable.
local function show_text(raw, item)
    if #raw > 0 and raw:match("^[%g ]*$") then
        item:append_text(' ("' .. raw .. '")')
    end
end

local function stateid4(c, tree, what)
    c:need(16, what or "stateid")
    local t = tree:add(F.stateid, c:range(16))
    if what then
        t:set_text(what)
    end
    local seq = c:u32(t, F.stateid_seqid, "stateid seqid")
    local other = c:fixed(t, F.stateid_other, 12, "stateid other")
    t:append_text(string.format(": seqid %d, other %s", seq, other))
    return seq, other
end

local function nfs_fh4(c, tree)
    return (c:opaque(tree, F.fh, "file handle", F.fh_len, 128))
end

local function component4(c, tree, f, what)
    return (c:str(tree, f or F.component, what or "name"))
end

local function clientid4(c, tree)
    return c:u64(tree, F.clientid, "client ID")
end

-- A bitmap4: its words and each attribute it names, in increasing number.
local function bitmap4(c, tree, what)
    local t = tree:add(F.bitmap, c:head(4))
    t:set_text(what or "Attribute mask")
    local start = c.pos
    local n = c:count(t, F.bitmap_len, what or "attribute mask", 4)
    local attrs, names = {}, {}
    for w = 0, n - 1 do
        local word = c:u32(t, F.bitmap_word, "attribute mask word")
        for b = 0, 31 do
            if band(word, lshift(1, b)) ~= 0 then
                local a = w * 32 + b
                attrs[#attrs + 1] = a
                names[#names + 1] = attrnames[a] or tostring(a)
            end
        end
    end
    for _, a in ipairs(attrs) do
        t:add(F.attr, c.tvb:range(start, 4), a):set_generated()
    end
    t:set_len(c.pos - start)
    t:append_text(": " .. (#names > 0 and table.concat(names, ", ") or "(none)"))
    return attrs
end

local function nfstime4(c, tree, fs, fns, what)
    c:need(12, what)
    local t = tree:add(c:range(12), what)
    local s = c:i64(t, fs, what .. " seconds")
    local ns = c:u32(t, fns, what .. " nanoseconds")
    t:append_text(string.format(": %s.%09d s", tostring(s), ns))
    return s, ns
end

local function change_info4(c, tree)
    c:need(20, "change info")
    local t = tree:add(c:range(20), "Change info")
    c:bool(t, F.cinfo_atomic, "change info atomic")
    c:u64(t, F.cinfo_before, "change before")
    c:u64(t, F.cinfo_after, "change after")
end

local function nfsace4(c, tree)
    local t = tree:add(c:head(12), "Permissions (ACE)")
    local start = c.pos
    c:u32(t, F.ace_type, "ACE type")
    c:u32(t, F.ace_flag, "ACE flags")
    c:u32(t, F.ace_mask, "ACE access mask")
    c:str(t, F.ace_who, "ACE who")
    t:set_len(c.pos - start)
end

-- A universal address: the host's address text, then the port's high and
-- low bytes, dot-separated.
local function parse_uaddr(addr)
    local host, hi, lo = addr:match("^(.+)%.(%d+)%.(%d+)$")
    if not host then
        return nil
    end
    hi, lo = tonumber(hi), tonumber(lo)
    if hi > 255 or lo > 255 then
        return nil
    end
    return host, hi * 256 + lo
end

local function netaddr4(c, tree, what)
    local t = tree:add(c:head(4), what or "Network address")
    local start = c.pos
    local netid = c:str(t, F.netid, "netid")
    local addr, item = c:str(t, F.uaddr, "universal address")
    local host, port = parse_uaddr(addr)
    if host then
        t:add(F.uaddr_host, c.tvb:range(c.pos - 4, 4), host):set_generated()
        t:add(F.uaddr_port, c.tvb:range(c.pos - 4, 4), port):set_generated()
        item:append_text(string.format(" (%s port %d)", host, port))
    end
    t:set_len(c.pos - start)
    t:append_text(string.format(": %s %s", netid, addr))
    return netid, addr, host, port
end

-- One netloc4; returns a short text of it for the Info column.
local function netloc4(c, tree, what)
    local t = tree:add(F.netloc, c:head(4))
    t:set_text(what or "Server location")
    local start = c.pos
    local ty, item = c:u32(t, F.netloc_type, "netloc type")
    local text
    if ty == 0 then
        text = c:str(t, F.netloc_name, "netloc name")
    elseif ty == 1 then
        text = c:str(t, F.netloc_url, "netloc URL")
    elseif ty == 2 then
        local _, addr, host, port = netaddr4(c, t, "Address")
        text = host and string.format("%s:%d", host, port) or addr
    else
        item:add_tvb_expert_info(E.value, c.tvb:range(c.pos - 4, 4),
                                 string.format("netloc4 type %d has no arm (0 to 2)", ty))
        stop_with("marked", "netloc type")
    end
    t:set_len(c.pos - start)
    t:append_text(string.format(": %s %s", netloctypes[ty], text))
    return text
end

local function netloc4_array(c, tree, f, what)
    local n = c:count(tree, f, what, 4)
    local texts = {}
    for i = 1, n do
        texts[#texts + 1] = netloc4(c, tree, string.format("%s %d", what, i))
    end
    return texts
end

---------------------------------------------------------------------------
-- Attributes
---------------------------------------------------------------------------

-- A value of attribute `what` read by `read` into field `f`, or into the
-- generic field of its type, labelled with the attribute's name.
local function attr_value(read, generic, f, quote)
    return function(c, t, what)
        local v, item = read(c, t, f or generic, what)
        local text = quote and ('"' .. v .. '"') or tostring(v)
        if not f then
            item:set_text(what .. ": " .. text)
        end
        return text
    end
end
local function attr_u64(f)
    return attr_value(Cur.u64, F.a_u64, f)
end
local function attr_u32(f)
    return attr_value(Cur.u32, F.a_u32, f)
end
local function attr_bool(f)
    return attr_value(Cur.bool, F.a_bool, f)
end
local function attr_str(f)
    return attr_value(Cur.str, F.a_string, f, true)
end
local function attr_time(c, t, what)
    local s, ns = nfstime4(c, t, F.a_seconds, F.a_nseconds, what)
    return string.format("%s.%09d", tostring(s), ns)
end

-- Value decoders by attribute number; decoding of a value list stops at
-- the first attribute not here.
local attrdec = {
    [0] = function(c, t)
        bitmap4(c, t, "supported_attrs")
        return "(mask)"
    end,
    [1] = attr_u32(F.a_type), [2] = attr_u32(), [3] = attr_u64(), [4] = attr_u64(F.a_size),
    [5] = attr_bool(), [6] = attr_bool(), [7] = attr_bool(),
    [8] = function(c, t, what)
        local major, i1 = c:u64(t, F.a_u64, what .. " major")
        local minor, i2 = c:u64(t, F.a_u64, what .. " minor")
        i1:set_text("fsid major: " .. tostring(major))
        i2:set_text("fsid minor: " .. tostring(minor))
        return tostring(major) .. "," .. tostring(minor)
    end,
    [9] = attr_bool(), [10] = attr_u32(), [11] = attr_u32(), [13] = attr_u32(),
    [14] = attr_bool(), [15] = attr_bool(), [16] = attr_bool(), [17] = attr_bool(),
    [18] = attr_bool(),
    [19] = function(c, t)
        nfs_fh4(c, t)
        return "(handle)"
    end,
    [20] = attr_u64(), [21] = attr_u64(), [22] = attr_u64(), [23] = attr_u64(),
    [25] = attr_bool(), [26] = attr_bool(), [27] = attr_u64(), [28] = attr_u32(),
    [29] = attr_u32(), [30] = attr_u64(), [31] = attr_u64(), [32] = attr_str(),
    [33] = function(c, t, what)
        local v = c:u32(t, F.a_mode, what)
        return string.format("0%o", v)
    end,
    [34] = attr_bool(), [35] = attr_u32(), [36] = attr_str(F.a_owner),
    [37] = attr_str(F.a_owner_group), [38] = attr_u64(), [39] = attr_u64(), [40] = attr_u64(),
    [41] = function(c, t, what)
        local a, i1 = c:u32(t, F.a_u32, what .. " major")
        local b, i2 = c:u32(t, F.a_u32, what .. " minor")
        i1:set_text("rawdev major: " .. a)
        i2:set_text("rawdev minor: " .. b)
        return a .. "," .. b
    end,
    [42] = attr_u64(), [43] = attr_u64(), [44] = attr_u64(), [45] = attr_u64(F.a_space_used),
    [46] = attr_bool(), [47] = attr_time, [49] = attr_time, [50] = attr_time, [51] = attr_time,
    [52] = attr_time, [53] = attr_time, [55] = attr_u64(), [77] = attr_bool(F.a_space_reserve),
}
local function settime4(c, t, what)
    local how, item = c:u32(t, F.a_timehow, what .. " how")
    item:prepend_text(what .. ": ")
    if how == 1 then
        return attr_time(c, t, what)
    end
    return timehow[how] or tostring(how)
end
attrdec[48] = settime4
attrdec[54] = settime4

-- An fattr4: the mask, then the values it names, each decoded in its own
-- item. Values that do not fit the mask are marked without stopping the
-- record: the attribute list's own length says where the next field is.
local function fattr4(c, tree, what)
    local t = tree:add(c:head(4), what or "Attributes")
    local start = c.pos
    local attrs = bitmap4(c, t, "Attribute mask")
    local len = c:length(t, F.attr_vals_len, "attribute values", 1, nil, E.length)
    local vstart = c.pos
    local padded = len + (4 - len % 4) % 4
    if len > 0 then
        t:add(F.attr_vals, c:head(len))
    end
    -- The values, read by a cursor that ends where the list ends.
    local v = cursor(c.tvb, vstart, vstart + len, c.cut)
    local shown = {}
    local ok, err = pcall(function()
        for _, a in ipairs(attrs) do
            local dec = attrdec[a]
            local name = attrnames[a] or tostring(a)
            if not dec then
                if v:left() > 0 then
                    t:add(v:rest(), string.format("[values from %s (%d) on not decoded]", name, a))
                end
                v.pos = v.stop
                break
            end
            shown[#shown + 1] = name .. "=" .. dec(v, t, name)
        end
        if v:left() > 0 then
            t:add_tvb_expert_info(E.value, v:rest(), string.format(
                "%d bytes of attribute values beyond those of the mask", v:left()))
        end
    end)
    if not ok then
        if type(err) ~= "table" then
            error(err, 0)
        end
        if err.nas == "truncated" then
            t:add_tvb_expert_info(E.value, c:head(len),
                                  string.format("attribute values end inside %s", err.what))
        elseif err.nas == "cut" then
            stop_with("cut", err.what)
        elseif err.nas ~= "marked" then
            error(err, 0)
        end
    end
    if c.pos + padded > c.stop then
        stop_with("truncated", "attribute values", padded)
    end
    c.pos = c.pos + padded
    c:need(0, "attributes")
    t:set_len(c.pos - start)
    if #shown > 0 then
        t:append_text(": " .. table.concat(shown, ", "))
    end
    return attrs
end

---------------------------------------------------------------------------
-- Operations: arguments and results
---------------------------------------------------------------------------

-- Each entry: args(c, tree, info) decodes the arguments; res(c, tree,
-- status, info) what follows the result's status. `info` collects the few
-- words the Info column shows for the operation. A missing args or res
-- means void; `undecoded` marks operations of the definition whose records
-- this dissector leaves alone (the rest of the compound is then shown as
-- bytes).
local OPS = {}

local function res_stateid(c, t, status)
    if status == 0 then
        stateid4(c, t, "stateid")
    end
end

OPS[3] = {  -- ACCESS
    args = function(c, t) c:u32(t, F.access, "access") end,
    res = function(c, t, status)
        if status == 0 then
            c:u32(t, F.access_supported, "supported")
            c:u32(t, F.access, "access")
        end
    end,
}
OPS[4] = {  -- CLOSE
    args = function(c, t, info)
        local s = c:u32(t, F.seqid, "seqid")
        stateid4(c, t, "open_stateid")
        info[#info + 1] = "seqid " .. s
    end,
    res = res_stateid,
}
OPS[5] = {  -- COMMIT
    args = function(c, t)
        c:u64(t, F.offset, "offset")
        c:u32(t, F.count, "count")
    end,
    res = function(c, t, status)
        if status == 0 then
            c:fixed(t, F.verifier, 8, "write verifier")
        end
    end,
}
OPS[7] = {args = function(c, t) clientid4(c, t) end}  -- DELEGPURGE
OPS[8] = {args = function(c, t) stateid4(c, t, "deleg_stateid") end}  -- DELEGRETURN
OPS[9] = {  -- GETATTR
    args = function(c, t) bitmap4(c, t, "attr_request") end,
    res = function(c, t, status)
        if status == 0 then
            fattr4(c, t, "obj_attributes")
        end
    end,
}
OPS[10] = {  -- GETFH
    res = function(c, t, status)
        if status == 0 then
            nfs_fh4(c, t)
        end
    end,
}
OPS[15] = {  -- LOOKUP
    args = function(c, t, info)
        info[#info + 1] = '"' .. component4(c, t, F.component, "objname") .. '"'
    end,
}
OPS[16] = {}  -- LOOKUPP
OPS[17] = {args = function(c, t) fattr4(c, t, "obj_attributes") end}  -- NVERIFY

local function createhow4(c, t)
    local mode = c:u32(t, F.createmode, "createmode")
    if mode == 0 or mode == 1 then
        fattr4(c, t, "createattrs")
    elseif mode == 2 then
        c:fixed(t, F.createverf, 8, "createverf")
    elseif mode == 3 then
        c:fixed(t, F.createverf, 8, "createverf")
        fattr4(c, t, "createattrs")
    else
        t:add_proto_expert_info(E.value, string.format("createmode %d has no arm", mode))
        stop_with("marked", "createmode")
    end
    return mode
end

local function open_claim4(c, t)
    local claim = c:u32(t, F.claim, "claim")
    local name
    if claim == 0 or claim == 3 then
        name = component4(c, t, F.component, "file")
    elseif claim == 1 then
        c:u32(t, F.delegate_type, "delegate_type")
    elseif claim == 2 then
        stateid4(c, t, "delegate_stateid")
        name = component4(c, t, F.component, "file")
    elseif claim == 5 then
        stateid4(c, t, "oc_delegate_stateid")
    elseif claim ~= 4 and claim ~= 6 then
        t:add_proto_expert_info(E.value, string.format("claim type %d has no arm", claim))
        stop_with("marked", "claim")
    end
    return claim, name
end

local function open_delegation4(c, t)
    local dt = c:u32(t, F.delegation, "delegation_type")
    if dt == 1 or dt == 2 then
        stateid4(c, t, "delegation stateid")
        c:bool(t, F.recall, "recall")
        if dt == 2 then
            local by = c:u32(t, F.limitby, "limitby")
            if by == 1 then
                c:u64(t, F.filesize, "filesize")
            elseif by == 2 then
                c:u32(t, F.num_blocks, "num_blocks")
                c:u32(t, F.bytes_per_block, "bytes_per_block")
            else
                t:add_proto_expert_info(E.value, string.format("limitby %d has no arm", by))
                stop_with("marked", "limitby")
            end
        end
        nfsace4(c, t)
    elseif dt == 3 then
        local why = c:u32(t, F.why_none, "ond_why")
        if why == 1 or why == 2 then
            c:bool(t, F.will_signal, "server will push or signal")
        end
    elseif dt ~= 0 then
        t:add_proto_expert_info(E.value, string.format("delegation type %d has no arm", dt))
        stop_with("marked", "delegation type")
    end
    return dt
end

OPS[18] = {  -- OPEN
    args = function(c, t, info)
        local seq = c:u32(t, F.seqid, "seqid")
        c:u32(t, F.share_access, "share_access")
        c:u32(t, F.share_deny, "share_deny")
        clientid4(c, t)
        show_text(c:opaque(t, F.open_owner, "owner", nil, 1024))
        local ot = c:u32(t, F.opentype, "opentype")
        local mode
        if ot == 1 then
            mode = createhow4(c, t)
        elseif ot ~= 0 then
            t:add_proto_expert_info(E.value, string.format("opentype %d", ot))
        end
        local _, name = open_claim4(c, t)
        info[#info + 1] = (name and ('"' .. name .. '" ') or "") .. "seqid " .. seq ..
                              (mode and (" " .. createmodes[mode]) or "")
    end,
    res = function(c, t, status)
        if status ~= 0 then
            return
        end
        stateid4(c, t, "stateid")
        change_info4(c, t)
        local _, item = c:u32(t, F.rflags, "rflags")
        local r = c.tvb:range(c.pos - 4, 4)
        item:add(F.rflags_confirm, r)
        item:add(F.rflags_posix, r)
        item:add(F.rflags_preserve, r)
        item:add(F.rflags_notify, r)
        bitmap4(c, t, "attrset")
        open_delegation4(c, t)
    end,
}
OPS[19] = {args = function(c, t) c:bool(t, F.a_bool, "createdir") end}  -- OPENATTR
OPS[20] = {  -- OPEN_CONFIRM
    args = function(c, t, info)
        stateid4(c, t, "open_stateid")
        local s = c:u32(t, F.seqid, "seqid")
        info[#info + 1] = "seqid " .. s
    end,
    res = res_stateid,
}
OPS[21] = {  -- OPEN_DOWNGRADE
    args = function(c, t)
        stateid4(c, t, "open_stateid")
        c:u32(t, F.seqid, "seqid")
        c:u32(t, F.share_access, "share_access")
        c:u32(t, F.share_deny, "share_deny")
    end,
    res = res_stateid,
}
OPS[22] = {args = function(c, t) nfs_fh4(c, t) end}  -- PUTFH
OPS[23] = {}  -- PUTPUBFH
OPS[24] = {}  -- PUTROOTFH
OPS[25] = {  -- READ
    args = function(c, t, info)
        stateid4(c, t, "stateid")
        local off = c:u64(t, F.read_offset, "offset")
        local n = c:u32(t, F.read_count, "count")
        info[#info + 1] = string.format("%d bytes at %s", n, tostring(off))
    end,
    res = function(c, t, status, info)
        if status == 0 then
            local eof = c:bool(t, F.read_eof, "eof")
            c:need(4, "data length")
            info[#info + 1] = string.format("%d bytes%s", c:range(4):uint(), eof and " eof" or "")
            c:opaque(t, F.read_data, "data", F.read_len)
        end
    end,
}
OPS[27] = {  -- READLINK
    res = function(c, t, status)
        if status == 0 then
            c:str(t, F.component, "link")
        end
    end,
}
OPS[28] = {  -- REMOVE
    args = function(c, t) component4(c, t, F.component, "target") end,
    res = function(c, t, status)
        if status == 0 then
            change_info4(c, t)
        end
    end,
}
OPS[29] = {  -- RENAME
    args = function(c, t)
        component4(c, t, F.component, "oldname")
        component4(c, t, F.component, "newname")
    end,
    res = function(c, t, status)
        if status == 0 then
            change_info4(c, t)
            change_info4(c, t)
        end
    end,
}
OPS[30] = {args = function(c, t) clientid4(c, t) end}  -- RENEW
OPS[31] = {}  -- RESTOREFH
OPS[32] = {}  -- SAVEFH
OPS[34] = {  -- SETATTR
    args = function(c, t)
        stateid4(c, t, "stateid")
        fattr4(c, t, "obj_attributes")
    end,
    -- attrsset follows the status whatever it is.
    res = function(c, t) bitmap4(c, t, "attrsset") end,
}
OPS[35] = {  -- SETCLIENTID
    args = function(c, t)
        c:fixed(t, F.client_verifier, 8, "client verifier")
        show_text(c:opaque(t, F.client_id, "client name", nil, 1024))
        c:u32(t, F.cb_program, "cb_program")
        netaddr4(c, t, "cb_location")
        c:u32(t, F.cb_ident, "callback_ident")
    end,
    res = function(c, t, status)
        if status == 0 then
            clientid4(c, t)
            c:fixed(t, F.confirm, 8, "setclientid_confirm")
        elseif status == 10017 then
            netaddr4(c, t, "client_using")
        end
    end,
}
OPS[36] = {  -- SETCLIENTID_CONFIRM
    args = function(c, t)
        clientid4(c, t)
        c:fixed(t, F.confirm, 8, "setclientid_confirm")
    end,
}
OPS[37] = {args = function(c, t) fattr4(c, t, "obj_attributes") end}  -- VERIFY
OPS[38] = {  -- WRITE
    args = function(c, t)
        stateid4(c, t, "stateid")
        c:u64(t, F.offset, "offset")
        c:u32(t, F.stable, "stable")
        c:opaque(t, F.write_data, "data", F.count)
    end,
    res = function(c, t, status)
        if status == 0 then
            c:u32(t, F.count, "count")
            c:u32(t, F.stable, "committed")
            c:fixed(t, F.verifier, 8, "write verifier")
        end
    end,
}
OPS[39] = {  -- RELEASE_LOCKOWNER
    args = function(c, t)
        clientid4(c, t)
        c:opaque(t, F.open_owner, "lock owner", nil, 1024)
    end,
}
for op = 40, 58 do
    OPS[op] = {undecoded = true}
end
for _, op in ipairs({6, 11, 12, 13, 14, 26, 33}) do
    OPS[op] = {undecoded = true}
end

OPS[59] = {  -- COPY_NOTIFY
    args = function(c, t, info)
        info[#info + 1] = "to " .. netloc4(c, t, "cna_dest_server")
    end,
    res = function(c, t, status, info)
        if status == 0 then
            local s = nfstime4(c, t, F.cn_lease_s, F.cn_lease_ns, "cnr_lease_time")
            local locs = netloc4_array(c, t, F.cn_servers, "cnr_source_server")
            info[#info + 1] = string.format("lease %s s, source at %s", tostring(s),
                                            #locs > 0 and table.concat(locs, ", ") or "(none)")
        end
    end,
}
OPS[60] = {  -- COPY_REVOKE
    args = function(c, t, info)
        info[#info + 1] = "to " .. netloc4(c, t, "cra_dest_server")
    end,
}

local function copy_flag_names(flags)
    local n = {}
    if band(flags, 1) ~= 0 then
        n[#n + 1] = "GUARDED"
    end
    if band(flags, 4) ~= 0 then
        n[#n + 1] = "WHOLE_FILE"
    end
    if band(flags, 0xfffffffa) ~= 0 then
        n[#n + 1] = string.format("0x%x", band(flags, 0xfffffffa))
    end
    return #n > 0 and table.concat(n, "|") or "none"
end

OPS[61] = {  -- COPY
    args = function(c, t, info)
        local so = c:u64(t, F.c_src_offset, "ca_src_offset")
        local doff = c:u64(t, F.c_dst_offset, "ca_dst_offset")
        local n = c:u64(t, F.c_count, "ca_count")
        local flags, item = c:u32(t, F.c_flags, "ca_flags")
        local r = c.tvb:range(c.pos - 4, 4)
        item:add(F.c_guarded, r)
        item:add(F.c_whole, r)
        item:add(F.c_other, r)
        item:append_text(" (" .. copy_flag_names(flags) .. ")")
        component4(c, t, F.c_dest, "ca_destination")
        local locs = netloc4_array(c, t, F.c_servers, "ca_source_server")
        info[#info + 1] = string.format("src %s dst %s count %s %s from %s", tostring(so),
                                        tostring(doff), tostring(n), copy_flag_names(flags),
                                        #locs > 0 and table.concat(locs, ", ") or "here")
    end,
    res = function(c, t, status, info)
        if status == 0 then
            local n = c:count(t, F.c_ids, "cr_callback_id", 16, 1)
            if n > 1 then
                stop_with("marked", "cr_callback_id")
            end
            t:add(F.c_async, c.tvb:range(c.pos - 4, 4), n == 1):set_generated()
            if n == 1 then
                local seq, other = stateid4(c, t, "cr_callback_id")
                info[#info + 1] = string.format("in the background, stateid %d/%s", seq, other)
            else
                info[#info + 1] = "done"
            end
        else
            local n = c:u64(t, F.c_copied, "cr_bytes_copied")
            info[#info + 1] = string.format("%s bytes copied", tostring(n))
        end
    end,
}
OPS[62] = {args = function(c, t) stateid4(c, t, "caa_state_id") end}  -- COPY_ABORT
OPS[63] = {  -- COPY_STATUS
    args = function(c, t) stateid4(c, t, "csa_stateid") end,
    res = function(c, t, status, info)
        if status ~= 0 then
            return
        end
        local copied = c:u64(t, F.cs_copied, "csr_bytes_copied")
        local n = c:count(t, F.cs_ncomplete, "csr_complete", 4, 1)
        if n > 1 then
            stop_with("marked", "csr_complete")
        end
        local state
        if n == 1 then
            local st, item = c:u32(t, F.cs_complete, "csr_complete")
            if not nfsstat4[st] then
                item:add_tvb_expert_info(E.unknown_status, c.tvb:range(c.pos - 4, 4),
                                         string.format("completion status %d", st))
            end
            state = "ended " .. name_of(nfsstat4, st)
        else
            state = "running"
        end
        t:add(F.cs_state, c.tvb:range(c.pos - 4, 4), state):set_generated()
        info[#info + 1] = string.format("%s bytes, %s", tostring(copied), state)
    end,
}
OPS[69] = {  -- SEEK (RFC 7862)
    args = function(c, t, info)
        stateid4(c, t, "sa_stateid")
        local off = c:u64(t, F.seek_offset, "sa_offset")
        local what = c:u32(t, F.seek_what, "sa_what")
        info[#info + 1] = string.format("%s from %s", contents[what] or tostring(what),
                                        tostring(off))
    end,
    res = function(c, t, status, info)
        if status == 0 then
            local eof = c:bool(t, F.seek_eof, "sr_eof")
            local off = c:u64(t, F.seek_result, "sr_offset")
            info[#info + 1] = string.format("at %s%s", tostring(off), eof and " eof" or "")
        end
    end,
}
OPS[10044] = {}  -- ILLEGAL

---------------------------------------------------------------------------
-- COMPOUND
---------------------------------------------------------------------------

-- Stops the compound at an operation this dissector cannot step over.
local function check_op(c, t, item, op, where)
    local def = OPS[op]
    if not def then
        item:add_tvb_expert_info(E.unknown_op, c.tvb:range(c.pos - 4, 4),
                                 string.format("%s: operation %d is not in the protocol", where, op))
        stop_with("marked", "operation")
    end
    if def.undecoded then
        item:add_tvb_expert_info(E.undecoded, c.tvb:range(c.pos - 4, 4),
                                 string.format("%s of %s not decoded here", where, opnames[op]))
        stop_with("marked", "operation")
    end
    return def
end

local function op_text(op, info)
    local s = opnames[op] or tostring(op)
    if #info > 0 then
        s = s .. " " .. table.concat(info, " ")
    end
    return s
end

-- The operations of a COMPOUND, each in its own subtree: `one(def, c, ot,
-- info, op)` decodes what follows the operation number. Their names and
-- Info texts go into `summary`.
local function operations(c, t, n, summary, where, one)
    summary.ops, summary.texts = {}, {}
    for i = 1, n do
        local ostart = c.pos
        local ot = t:add(c:head(4), "")
        local op, item = c:u32(ot, F.opcode, "operation")
        local name = opnames[op] or tostring(op)
        summary.ops[#summary.ops + 1] = name
        ot:set_text(string.format("Operation %d: %s", i, name))
        local def = check_op(c, ot, item, op, where)
        local info = {}
        local ok, err = pcall(one, def, c, ot, info, op)
        ot:set_len(c.pos - ostart)
        summary.texts[#summary.texts + 1] = op_text(op, info)
        if #info > 0 then
            ot:append_text(" " .. table.concat(info, " "))
        end
        if not ok then
            error(err, 0)
        end
    end
end

local function arguments(def, c, ot, info)
    if def.args then
        def.args(c, ot, info)
    end
end

local function result(def, c, ot, info, op)
    local s, item = c:u32(ot, F.opstatus, "operation status")
    local r = c.tvb:range(c.pos - 4, 4)
    if not nfsstat4[s] then
        item:add_tvb_expert_info(E.unknown_status, r, string.format("status %d of %s", s,
                                                                    opnames[op]))
    elseif s ~= 0 then
        item:add_tvb_expert_info(E.status, r, string.format("%s: %s", opnames[op], nfsstat4[s]))
    end
    ot:append_text(" " .. name_of(nfsstat4, s))
    if def.res then
        def.res(c, ot, s, info)
    end
end

local function compound_args(c, tree, summary)
    local t = tree:add(c:head(4), "COMPOUND4args")
    local start = c.pos
    summary.tag = c:str(t, F.tag, "tag")
    c:u32(t, F.minorversion, "minorversion")
    local n = c:count(t, F.ops, "argarray", 4)
    local ok, err = pcall(operations, c, t, n, summary, "argument", arguments)
    t:set_len(c.pos - start)
    if not ok then
        error(err, 0)
    end
end

local function compound_res(c, tree, summary)
    local t = tree:add(c:head(4), "COMPOUND4res")
    local start = c.pos
    local st, item = c:u32(t, F.status, "status")
    summary.status = st
    if not nfsstat4[st] then
        item:add_tvb_expert_info(E.unknown_status, c.tvb:range(c.pos - 4, 4),
                                 string.format("COMPOUND status %d", st))
    end
    summary.tag = c:str(t, F.tag, "tag")
    local n = c:count(t, F.ops, "resarray", 8)
    local ok, err = pcall(operations, c, t, n, summary, "result", result)
    t:set_len(c.pos - start)
    if not ok then
        error(err, 0)
    end
end

---------------------------------------------------------------------------
-- RPC
---------------------------------------------------------------------------

-- An opaque_auth: credentials (which AUTH_UNIX fills) or a verifier.
local function opaque_auth(c, tree, which, what)
    local t = tree:add(F[which], c:head(8))
    local start = c.pos
    local flavor = c:u32(t, F[which .. "_flavor"], what .. " flavor")
    local len = c:length(t, F[which .. "_len"], what .. " length", 1, 400, E.length)
    local body = cursor(c.tvb, c.pos, c.pos + len, c.cut)
    local summary = {flavor = flavor}
    if flavor == 1 and len > 0 then
        local ok, err = pcall(function()
            summary.stamp = body:u32(t, F.stamp, "stamp")
            summary.machine = body:str(t, F.machine, "machine name", 255)
            summary.uid = body:u32(t, F.uid, "uid")
            summary.gid = body:u32(t, F.gid, "gid")
            local n = body:count(t, F.gids, "auxiliary gids", 4, 16)
            for _ = 1, n do
                body:u32(t, F.authgid, "auxiliary gid")
            end
        end)
        if not ok then
            if type(err) ~= "table" then
                error(err, 0)
            end
            if err.nas == "cut" then
                stop_with("cut", what)
            elseif err.nas == "truncated" then
                t:add_proto_expert_info(E.value, what .. ": AUTH_UNIX body ends inside " ..
                                            err.what)
            end
        end
    elseif len > 0 then
        body:fixed(t, F.authbody, len, what .. " body")
    end
    c.pos = c.pos + len + (4 - len % 4) % 4
    c:need(0, what)
    t:set_len(c.pos - start)
    t:append_text(string.format(": %s%s", name_of(flavors, flavor),
                                summary.uid and string.format(" uid %d gid %d", summary.uid,
                                                              summary.gid) or ""))
    return summary
end

-- State kept across frames: the streams (which program each carries,
-- where the next record starts when a record could not be reassembled),
-- the calls waiting for their replies, and what each record showed on
-- the first pass, so that a later pass (the GUI's) shows the same.
local streams, calls, records = {}, {}, {}

function proto.init()
    streams, calls, records = {}, {}, {}
end

local f_tcp_stream = Field.new("tcp.stream")
local f_tcp_seq = Field.new("tcp.seq")

local function stream_of()
    local fi = f_tcp_stream()
    return fi and fi.value
end

local function nstime_of(secs)
    local s = math.floor(secs)
    return NSTime.new(s, math.floor((secs - s) * 1e9 + 0.5))
end

-- Passes a cursor's stop on with the Info text gathered so far; any other
-- error is this dissector's own fault and goes on unchanged.
local function rethrow(err, text)
    if type(err) ~= "table" or not err.nas then
        error(err, 0)
    end
    error({nas = err.nas, what = err.what, need = err.need, text = text}, 0)
end

-- Dissects one RPC message read by `c`; returns the Info text.
local function rpc_message(c, pinfo, rt, sid, reckey)
    local xid, xitem = c:u32(rt, F.xid, "xid")
    local mt, mitem = c:u32(rt, F.msgtyp, "message type")
    local key = sid .. ":" .. xid
    local text
    if mt == 0 then
        local vers = c:u32(rt, F.rpcvers, "RPC version")
        if vers ~= 2 then
            rt:add_proto_expert_info(E.rpc, string.format("RPC version %d, not 2", vers))
            stop_with("marked", "RPC version")
        end
        local prog = c:u32(rt, F.prog, "program")
        local pvers = c:u32(rt, F.vers, "program version")
        local proc = c:u32(rt, F.proc, "procedure")
        local cred = opaque_auth(c, rt, "cred", "credentials")
        opaque_auth(c, rt, "verf", "verifier")
        -- The call, as its reply will show it.
        local call = records[reckey]
        if not call then
            call = {frame = pinfo.number, ts = pinfo.abs_ts, proc = proc, ops = {}, tag = nil}
            records[reckey] = call
            calls[key] = call
        end
        if call.reply then
            rt:add(F.reply_in, call.reply):set_generated()
        end
        text = string.format("V%d Call %s", pvers, name_of(procnames, proc, "procedure"))
        if prog ~= PROGRAM or pvers ~= VERSION then
            rt:add_proto_expert_info(E.undecoded, string.format(
                "program %d version %d: its procedures are not decoded here", prog, pvers))
            rethrow({nas = "marked", what = "program"}, text)
        end
        if proc == 1 then
            local summary = {}
            local ok, err = pcall(compound_args, c, rt, summary)
            call.ops = summary.ops or {}
            call.tag = summary.tag
            text = string.format('%s "%s" %s', text, summary.tag or "",
                                 table.concat(summary.texts or {}, " | "))
            if not ok then
                rethrow(err, text)
            end
        elseif proc ~= 0 then
            rt:add_proto_expert_info(E.rpc, string.format("procedure %d is not in the program", proc))
            rethrow({nas = "marked", what = "procedure"}, text)
        end
        return text
    elseif mt == 1 then
        local call = records[reckey]
        if call == nil and not pinfo.visited then
            call = calls[key]
            if call and not call.reply then
                call.reply = pinfo.number
                call.reply_ts = pinfo.abs_ts
                calls[key] = nil
            else
                call = nil
            end
            records[reckey] = call or false
        end
        local proc = 1
        if call then
            proc = call.proc
            rt:add(F.call_in, call.frame):set_generated()
            rt:add(F.time, nstime_of(call.reply_ts - call.ts)):set_generated()
            if proc == 1 then
                rt:add(F.call_tag, call.tag or ""):set_generated()
                rt:add(F.call_ops, table.concat(call.ops, " ")):set_generated()
            end
            text = string.format("Reply (call in %d, %.6f s) %s", call.frame,
                                 call.reply_ts - call.ts, name_of(procnames, proc, "procedure"))
        else
            xitem:add_proto_expert_info(E.no_call)
            text = "Reply (call not captured)"
        end
        local rs = c:u32(rt, F.replystat, "reply state")
        if rs == 0 then
            opaque_auth(c, rt, "verf", "verifier")
            local as = c:u32(rt, F.acceptstat, "accept state")
            if as == 2 then
                c:u32(rt, F.mismatch_low, "lowest version")
                c:u32(rt, F.mismatch_high, "highest version")
            end
            if as ~= 0 then
                return text .. " " .. name_of(acceptstats, as)
            end
        elseif rs == 1 then
            local js = c:u32(rt, F.rejectstat, "reject state")
            if js == 0 then
                c:u32(rt, F.mismatch_low, "lowest version")
                c:u32(rt, F.mismatch_high, "highest version")
            elseif js == 1 then
                c:u32(rt, F.authstat, "auth state")
            end
            return text .. " MSG_DENIED " .. name_of(rejectstats, js)
        else
            rt:add_proto_expert_info(E.rpc, string.format("reply state %d", rs))
            stop_with("marked", "reply state")
        end
        -- A reply without its call: a body makes it a COMPOUND, none a NULL.
        if not call then
            proc = c:left() > 0 and 1 or 0
            text = text .. " " .. procnames[proc]
        end
        if proc == 1 then
            local summary = {}
            local ok, err = pcall(compound_res, c, rt, summary)
            text = string.format('%s %s "%s" %s', text, name_of(nfsstat4, summary.status or 0),
                                 summary.tag or "", table.concat(summary.texts or {}, " | "))
            if not ok then
                rethrow(err, text)
            end
        end
        return text
    else
        mitem:add_tvb_expert_info(E.rpc, c.tvb:range(c.pos - 4, 4),
                                  string.format("message type %d is neither call nor reply", mt))
        stop_with("marked", "message type")
    end
end

-- Dissects the record whose mark is at `mark_at` and whose message is
-- [body, body + len) in tvb, of which the bytes before `have` are in this
-- tvb (the rest, if any, follows in later segments); returns the Info text.
local function dissect_record(tvb, pinfo, tree, sid, reckey, mark_at, body, len, have)
    local cap = tvb:len()
    local shown_end = math.min(body + len, have, cap)
    local rt = tree:add(proto, tvb:range(mark_at, shown_end - mark_at))
    local mr = tvb:range(mark_at, 4)
    rt:add(F.lastfrag, mr, band(mr:uint(), 0x80000000) ~= 0)
    rt:add(F.fraglen, mr, band(mr:uint(), 0x7fffffff))
    local c = cursor(tvb, body, body + len, math.min(have, cap))
    local ok, res = pcall(rpc_message, c, pinfo, rt, sid, reckey)
    local text
    if ok then
        text = res
        if c:left() > 0 then
            rt:add_tvb_expert_info(E.trailing, c:rest(), string.format(
                "%d bytes after the end of the message", c:left()))
        end
    else
        if type(res) ~= "table" or not res.nas then
            error(res, 0)
        end
        text = res.text or "(RPC message)"
        if res.nas == "truncated" then
            rt:add_proto_expert_info(E.truncated, string.format(
                "the record ends inside %s (%d bytes needed, %d left)", res.what, res.need or 0,
                c:left()))
            text = text .. " [truncated]"
        elseif res.nas == "cut" then
            local item = rt:add(F.cut, tvb:range(mark_at, 4), true)
            item:set_generated()
            item:set_text(string.format("[The capture holds %d of the record's %d bytes]",
                                        math.max(0, c.cut - body), len))
            text = text .. " [cut]"
        end
        if res.nas ~= "cut" and c:left() > 0 and c.cut > c.pos then
            rt:add(F.data, c:rest())
        end
    end
    rt:append_text(": " .. text)
    return text
end

-- How many bytes separate sequence number a from b (b after a), in 32-bit
-- sequence space; nil when b is not after a.
local function seq_ahead(a, b)
    local d = (b - a) % 4294967296
    if d < 2147483648 then
        return d
    end
    return nil
end

-- Where the records of this tvb begin: past the continuation of a record
-- that could not be reassembled. Returns the offset and the frame in which
-- that record began (nil when none).
local function records_start(pinfo, st, len)
    local exp = st.expect[pinfo.src_port]
    if not exp then
        return 0
    end
    local fi = f_tcp_seq()
    local seq = fi and fi.value
    local skip = seq and seq_ahead(seq, exp.seq)
    if not skip or skip == 0 then
        st.expect[pinfo.src_port] = nil
        return 0
    end
    if skip >= len then
        return len, exp.frame
    end
    st.expect[pinfo.src_port] = nil
    return skip, exp.frame
end

-- Asks TCP for the rest of the record at `off`, and remembers it until
-- the record is complete: a connection that ends first has truncated it.
local function hold(pinfo, st, saved, off, more, have, len)
    pinfo.desegment_offset = off
    pinfo.desegment_len = more
    if not saved then
        st.pending[pinfo.src_port] = {frame = pinfo.number, have = have, len = len}
    end
end

local function dissect_ours(tvb, pinfo, tree, sid, st)
    local cap, rep = tvb:len(), tvb:reported_len()
    local ikey = pinfo.number .. ":" .. rep .. ":" .. cap
    local saved = records[ikey]
    local off, from
    if saved then
        off, from = saved.off, saved.from
    else
        off, from = records_start(pinfo, st, rep)
        records[ikey] = {off = off, from = from}
    end
    pinfo.cols.protocol = "NAS400010"
    -- Called again in this direction: any record TCP held is in this tvb.
    if not saved then
        st.pending[pinfo.src_port] = nil
    end
    local texts = {}
    if off > 0 then
        local t = tree:add(proto, tvb:range(0, math.min(off, cap)))
        t:add(F.continuation, tvb:range(0, math.min(off, cap)), from):set_generated()
        t:append_text(string.format(": %d bytes of the record begun in frame %d", off, from))
        texts[#texts + 1] = string.format("Continuation of the record of frame %d", from)
    end
    local n = 0
    while off < rep do
        if off + 4 > cap then
            if off + 4 > rep and pinfo.can_desegment > 0 and cap == rep then
                hold(pinfo, st, saved, off, DESEGMENT_ONE_MORE_SEGMENT, rep - off, nil)
                break
            end
            local item = tree:add(proto, tvb:range(off, cap - off))
            item:append_text(": record mark not in the capture")
            item:add(F.cut, true):set_generated()
            break
        end
        local mark = tvb:range(off, 4):uint()
        local len = band(mark, 0x7fffffff)
        local body = off + 4
        if band(mark, 0x80000000) == 0 then
            -- Neither side sends records in several fragments: shown as one.
            tree:add(proto, tvb:range(off, 4)):add_proto_expert_info(
                E.undecoded, "a record in several fragments; its first fragment is shown alone")
        end
        if body + len > rep then
            if pinfo.can_desegment > 0 and cap == rep then
                hold(pinfo, st, saved, off, body + len - rep, rep - off, 4 + len)
                break
            end
            -- No reassembly (the capture cut the segment, or reassembly is
            -- off): what is here is shown, later segments up to the
            -- record's end are its continuation.
            local fi = f_tcp_seq()
            if fi and not saved then
                st.expect[pinfo.src_port] = {seq = (fi.value + body + len) % 4294967296,
                                             frame = pinfo.number}
            end
        end
        n = n + 1
        texts[#texts + 1] = dissect_record(tvb, pinfo, tree, sid, ikey .. "/" .. n, off, body,
                                           len, math.min(rep, body + len))
        off = body + len
    end
    pinfo.cols.info = table.concat(texts, " ; ")
    return rep
end

-- A call header at offset 0 of the segment: its program, else nil.
local function call_program(tvb)
    if tvb:len() < 24 then
        return nil
    end
    local mark = tvb:range(0, 4):uint()
    if band(mark, 0x7fffffff) < 20 or tvb:range(8, 4):uint() ~= 0 or
        tvb:range(12, 4):uint() ~= 2 then
        return nil
    end
    return tvb:range(16, 4):uint()
end

function proto.dissector(tvb, pinfo, tree)
    local sid = stream_of()
    if sid == nil then
        return 0
    end
    local st = streams[sid]
    if not st then
        st = {expect = {}, pending = {}}
        streams[sid] = st
    end
    -- The first call of a stream decides who dissects it; frames before it
    -- stay with Wireshark's RPC, on every pass.
    if not st.from then
        if pinfo.visited then
            return 0
        end
        local prog = call_program(tvb)
        if prog == nil then
            return 0
        end
        st.from = pinfo.number
        st.ours = prog == PROGRAM
    end
    if not st.ours or pinfo.number < st.from then
        return 0
    end
    return dissect_ours(tvb, pinfo, tree, sid, st)
end

DissectorTable.get("tcp.port"):add(PORT, proto)

-- The end of a connection (FIN or RST), seen after dissection of every
-- frame: a record TCP still holds for it will never end. TCP calls no
-- dissector for a segment without payload, hence a post-dissector.
local ends = Proto("nas400010_end", "NAS offload protocol, end of a connection")
local f_tcp_fin = Field.new("tcp.flags.fin")
local f_tcp_rst = Field.new("tcp.flags.reset")

local function flag(f)
    local fi = f()
    return fi ~= nil and fi.value == true
end

function ends.dissector(tvb, pinfo, tree)
    local sid = stream_of()
    local st = sid and streams[sid]
    if not st or not st.ours then
        return 0
    end
    local key = "end:" .. pinfo.number
    local lost = records[key]
    if lost == nil and not pinfo.visited then
        lost = false
        local fin, rst = flag(f_tcp_fin), flag(f_tcp_rst)
        -- A FIN ends what its sender was sending; a reset, both directions.
        for port, p in pairs(st.pending) do
            if rst or (fin and port == pinfo.src_port) then
                lost = p
                st.pending[port] = nil
            end
        end
        records[key] = lost
    end
    if not lost then
        return 0
    end
    local t = tree:add(proto, tvb:range(0, 0))
    t:append_text(string.format(": the connection ended inside the record begun in frame %d",
                                lost.frame))
    t:add_proto_expert_info(E.truncated, string.format(
        "the connection ended inside the record begun in frame %d (%d bytes of %s)", lost.frame,
        lost.have, lost.len and tostring(lost.len) or "a record whose mark is cut"))
    pinfo.cols.info:append(" [the record of frame " .. lost.frame .. " ends here, truncated]")
    return 1
end
register_postdissector(ends)

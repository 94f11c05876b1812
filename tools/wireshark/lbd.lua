-- SPDX-License-Identifier: GPL-2.0-only
-- lbd.lua: a Wireshark dissector for lbd's loop-detection probes (EtherType 0x9900).
--
-- A probe is a broadcast frame sent by the access point on one of its ports, untagged or behind one
-- 802.1Q tag. Its 26-byte payload, all in network order:
--
--   offset  size  field
--        0     2  reserved (0)
--        2     6  device MAC (the access point's address, also the frame's source)
--        8     2  slot: the port the probe was sent for (0..4)
--       10    16  token: the port's token, compared byte for byte when the probe comes back
--
-- Use:  wireshark -X lua_script:tools/wireshark/lbd.lua capture.pcap
--       tshark -X lua_script:tools/wireshark/lbd.lua -r capture.pcap -Y lbd
-- or copy the file into the personal Lua plugins folder.

local lbd = Proto("lbd", "lbd loop-detection probe")

local f_reserved = ProtoField.uint16("lbd.reserved", "Reserved", base.HEX)
local f_devmac   = ProtoField.ether("lbd.devmac", "Device MAC")
local f_slot     = ProtoField.uint16("lbd.slot", "Slot", base.DEC)
local f_token    = ProtoField.bytes("lbd.token", "Token")
lbd.fields = { f_reserved, f_devmac, f_slot, f_token }

local e_short    = ProtoExpert.new("lbd.short", "Probe payload shorter than 26 bytes",
                                   expert.group.MALFORMED, expert.severity.ERROR)
local e_slot     = ProtoExpert.new("lbd.slot.range", "Slot beyond the five ports (0..4): the module ignores this probe",
                                   expert.group.PROTOCOL, expert.severity.WARN)
local e_reserved = ProtoExpert.new("lbd.reserved.nonzero", "Reserved field is not 0",
                                   expert.group.PROTOCOL, expert.severity.NOTE)
lbd.experts = { e_short, e_slot, e_reserved }

local PAYLOAD_LEN = 26

-- The address as six hex pairs: no name resolution in the summary.
local function mac_text(range)
    local b = {}
    for i = 0, 5 do
        b[#b + 1] = string.format("%02x", range(i, 1):uint())
    end
    return table.concat(b, ":")
end

function lbd.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "LBD"
    local subtree = tree:add(lbd, tvb(0, math.min(tvb:len(), PAYLOAD_LEN)))
    if tvb:len() < PAYLOAD_LEN then
        subtree:add_proto_expert_info(e_short)
        pinfo.cols.info = "lbd probe (truncated)"
        return
    end
    local reserved = tvb(0, 2):uint()
    local ritem = subtree:add(f_reserved, tvb(0, 2))
    if reserved ~= 0 then
        ritem:add_proto_expert_info(e_reserved)
    end
    subtree:add(f_devmac, tvb(2, 6))
    local slot = tvb(8, 2):uint()
    local sitem = subtree:add(f_slot, tvb(8, 2))
    if slot > 4 then
        sitem:add_proto_expert_info(e_slot)
    end
    subtree:add(f_token, tvb(10, 16))
    local mac = mac_text(tvb(2, 6))
    subtree:append_text(string.format(", slot %d, device %s", slot, mac))
    pinfo.cols.info = string.format("lbd probe for slot %d from %s", slot, mac)
    return PAYLOAD_LEN
end

-- The EtherType table serves both forms: Ethernet hands an untagged frame to it, and the 802.1Q
-- dissector hands it the inner EtherType of a tagged one.
DissectorTable.get("ethertype"):add(0x9900, lbd)

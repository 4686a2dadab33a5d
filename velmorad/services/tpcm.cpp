/*
 * Implements each Service operation by turning a chip command's exchange through the DeviceManager
 * into a ResultEnvelope. Chip operations first answer dry-run with a fixed sample or a bare
 * success. Then they check the manager's snapshot for a held, alive device, send the command and
 * pass the reply to the command's own Response check. Any failure becomes an envelope carrying the
 * error's message. Status only copies snapshot fields, and GetVerifyLog streams database rows into
 * a PagedText as JSON text rather than building a json array.
 */
#include "velmorad/services/tpcm.hpp"

#include <utility>

#include "velmorad/commands/commands.hpp"
#include "velmorad/config/config.hpp"
#include "velmorad/database/database.hpp"
#include "velmorad/manager/device_manager.hpp"
#include "velmorad/services/paged_text.hpp"
#include "velmorad/services/samples.hpp"

namespace velmorad {
namespace {

constexpr const char* kNotReady = "设备未连接或未响应";
constexpr const char* kDryRun = "Dry run";
// What the envelope adds around rendered data of a success: {"data": and ,"error":"","success":true}.
constexpr std::size_t kEnvelopeRoom = 64;

// Each error path ends here: success false, the error's message as error text, and null data.
ResultEnvelope failure(const Error& e) { return Response(false, e.message()); }

// Success true with an empty error; the moved-in json becomes the variant's json alternative.
ResultEnvelope with_data(nlohmann::json data) {
    ResultEnvelope envelope = Response(true, "");
    envelope.data = std::move(data);
    return envelope;
}

// One exchange of the command's message; the reply or the exchange's own error.
Result<TpcmMessage> exchange(velmorad::DeviceManager& dm, const Command& command) {
    return dm.Do(command.Request(), command.NeedResponse, command.NeedEncrypt);
}

// The reset, password, baseline and switch commands: success is the reply check's verdict.
template <class VerdictCommand>
ResultEnvelope verdict(velmorad::DeviceManager& dm, const VerdictCommand& command) {
    auto reply = exchange(dm, command);
    if (!reply) return failure(reply.error());
    // The check's value is discarded; only whether it failed decides the envelope, whose data
    // stays null.
    if (auto checked = command.Response(*reply); !checked) return failure(checked.error());
    return Response(true, "");
}

}  // namespace

bool Service::dryrun() const { return Configs.Service.Dryrun; }

bool Service::deviceReady() const {
    const ChipState state = DeviceManager->Snapshot();
    return state.UsbDevice != nullptr && state.Alive;
}

std::string Service::RecordedChipid() const { return DeviceManager->Snapshot().Chipid; }

ResultEnvelope Service::Status() const {
    // With no device held, the record keeps its defaults (empty strings, both flags false), and
    // the call still succeeds.
    Tpcm record;
    const ChipState state = DeviceManager->Snapshot();
    if (const auto& device = state.UsbDevice) {
        record.VID = device->Vendor;
        record.PID = device->Product;
        record.Manufacturer = device->Manufacturer;
        record.Alive = state.Alive;
        record.Trustable = state.Trustable;
    }
    ResultEnvelope envelope = Response(true, "");
    envelope.data = std::move(record);
    return envelope;
}

ResultEnvelope Service::ChipInfo() const {
    // Dry run is checked before the gate, so the sample comes back even with no device attached.
    if (dryrun()) return with_data(ChipInfoSample());
    if (!deviceReady()) return Response(false, kNotReady);
    const auto command = NewChipInfo();
    auto reply = exchange(*DeviceManager, command);
    if (!reply) return failure(reply.error());
    auto info = command.Response(*reply);
    if (!info) return failure(info.error());
    return with_data(info->to_json());
}

ResultEnvelope Service::GetLatestVerify() const {
    if (dryrun()) return with_data(LatestVerifySample());
    if (!deviceReady()) return Response(false, kNotReady);
    const auto command = NewGetLatestVerify();
    auto reply = exchange(*DeviceManager, command);
    if (!reply) return failure(reply.error());
    auto items = command.Response(*reply);
    if (!items) return failure(items.error());
    // An empty list stays a list: the client gets [] rather than null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : *items) list.push_back(item.to_json());
    return with_data(std::move(list));
}

ResultEnvelope Service::ResetTpcm(const std::string& signature) const {
    // Dry run reports success with the dry-run text in the error field and sends nothing to the
    // chip.
    if (dryrun()) return Response(true, kDryRun);
    if (!deviceReady()) return Response(false, kNotReady);
    return verdict(*DeviceManager, NewResetTpcm(signature));
}

ResultEnvelope Service::ResetUserPasswd(const std::string& password, const std::string& signature) const {
    if (dryrun()) return Response(true, kDryRun);
    if (!deviceReady()) return Response(false, kNotReady);
    return verdict(*DeviceManager, NewResetUserPasswd(password, signature));
}

ResultEnvelope Service::SetBasis(std::uint32_t verifyTarget, std::uint32_t bmcBootCount, std::uint32_t hostBootCount,
                                 const std::string& password) const {
    if (dryrun()) return Response(true, kDryRun);
    if (!deviceReady()) return Response(false, kNotReady);
    return verdict(*DeviceManager, NewSetBasis(verifyTarget, bmcBootCount, hostBootCount, password));
}

ResultEnvelope Service::ConfigVerify(std::uint32_t verifyTarget, std::uint32_t bmcBootCount,
                                     std::uint32_t hostBootCount, std::int32_t verifySwitch,
                                     const std::string& password) const {
    if (dryrun()) return Response(true, kDryRun);
    if (!deviceReady()) return Response(false, kNotReady);
    return verdict(*DeviceManager, NewConfigVerify(verifyTarget, bmcBootCount, hostBootCount, verifySwitch, password));
}

ResultEnvelope Service::GetVerifyLog(std::uint8_t /*mode*/, std::uint32_t startCount, std::uint32_t endCount,
                                     std::uint32_t /*startTs*/, std::uint32_t /*endTs*/, bool seachWithChipid,
                                     const std::string& chipid) const {
    if (dryrun()) return with_data(VerifyLogSample());
    // There is no device gate here: rows come from the database the snapshot holds, so a chip that
    // is not alive does not stop the query.
    const std::shared_ptr<velmorad::Database> store = DeviceManager->Snapshot().Database;
    // The rows go straight into the answer's text: a JSON value of every row would cost several times it.
    PagedText list;
    list.append("[");
    std::string text;
    auto done = velmorad::ForEachRecordByHostBootCount(store.get(), startCount, endCount, seachWithChipid, chipid,
                                                       [&](const VerifyLogRow& row) {
                                                           // text is reused across rows, so its buffer grows
                                                           // once rather than being allocated per row.
                                                           text.clear();
                                                           // list already holds the opening bracket, so a size
                                                           // above 1 means a row came before. After "[" the
                                                           // first row gets no comma, and the second gets one
                                                           // first.
                                                           if (list.size() > 1) text += ',';
                                                           AppendJson(text, row);
                                                           list.append(text);
                                                       });
    // A failed query drops the partial text; the PagedText destructor unmaps its pages.
    if (!done) return failure(done.error());
    list.append("]");
    ResultEnvelope envelope = Response(true, "");
    // kEnvelopeRoom extra bytes are reserved so that ToJSON can wrap this text without
    // reallocating it.
    envelope.data = RenderedJson{list.take(kEnvelopeRoom)};
    return envelope;
}

ResultEnvelope Service::TestCmd(std::int32_t data1, std::int32_t data2, std::int32_t data3, std::int32_t data4) const {
    // TestCmd has no dry-run answer and needs a ready device every time.
    if (!deviceReady()) return Response(false, kNotReady);
    const auto command = NewTestCmd(data1, data2, data3, data4);
    auto reply = exchange(*DeviceManager, command);
    if (!reply) return failure(reply.error());
    // The test command's check says only yes or no: a refused reply is a failure without a message.
    return Response(command.Response(*reply), "");
}

}  // namespace velmorad

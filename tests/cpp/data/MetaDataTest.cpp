/*
 * Tests the JSON metadata of a data set: the JSON form of AdditionalVarInfo, and MetaData's
 * serialise and deserialize for user bytes, area records keyed by index, the calibration and rigid
 * transformations. serialise writes compact JSON with sorted keys, or "null" when nothing is set.
 * deserialize merges into the existing object. Most tests check what reading drops: text that is
 * not a single JSON object, nesting past a limit, members of the wrong kind, numbers out of range,
 * and values whose parsed form would be far larger than their text. Helpers build very large
 * metadata to show that the writer's densest output still reads back.
 */
#include "orvex/data/MetaData.h"

#include "LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;
using orvex::AdditionalVarInfo;
using MetaData = orvex::ZelDataSet::Private::MetaData;

namespace {

// Either field may be left unset with nullopt.
AdditionalVarInfo varInfo(std::optional<orvex::TensorType> type, std::optional<int> size) {
    AdditionalVarInfo info;
    info.strainTensorType = type;
    info.strainFilterSize = size;
    return info;
}

// Reads into a fresh object, so nothing from an earlier read is merged in.
MetaData read(const std::string& text) {
    MetaData metaData;
    metaData.deserialize(text);
    return metaData;
}

// Builds count copies of a zero rotation with zero translation, which gives long but uniform text.
MetaData identityTransformations(int count) {
    MetaData metaData;
    const orvex::RigidTransform identity(orvex::Rotation(0.0, 0.0, 0.0, orvex::Rotation::Deg),
                                         orvex::Vector3(0.0, 0.0, 0.0));
    metaData.transformations.assign(static_cast<std::size_t>(count), identity);
    return metaData;
}

// The same spline of patches by patches over a 2048 by 2048 rectangle is used for all four inverse
// mappings; with 600 patches the text passes 7 MiB.
MetaData zeroSplines(int patches) {
    const orvex::SplineTransform zero(3, orvex::Rect(0.0, 0.0, 2048.0, 2048.0), patches, patches);
    orvex::Calibration3D calibration;
    calibration.setInverseMapping0(zero, zero);
    calibration.setInverseMapping1(zero, zero);
    MetaData metaData;
    metaData.calibration = calibration;
    return metaData;
}

// External VRO cameras with zero intrinsics, without orientation or coefficients
// (their sets left out).
MetaData vroCameras(int count) {
    orvex::CameraData data;
    data.type = orvex::CameraType::VRO;
    data.cx = data.cy = data.fx = data.fy = 0.0;
    data.vroFirstOmitted = data.vroSecondOmitted = true;
    orvex::Calibration3D calibration;
    // Camera ids run from 2 to count + 1.
    for (int id = 2; id < count + 2; ++id)
        calibration.setCamera(id, orvex::Camera(data), orvex::RigidTransform());
    MetaData metaData;
    metaData.calibration = calibration;
    return metaData;
}

} // namespace

TEST(AdditionalVarInfo, IsEmptyOnlyWithoutBothFields) {
    // A record is empty only when both fields are unset.
    EXPECT_TRUE(AdditionalVarInfo().isEmpty());
    EXPECT_FALSE(varInfo(std::nullopt, 15).isEmpty());
    EXPECT_FALSE(varInfo(orvex::HenckyStrainTensor, std::nullopt).isEmpty());
}

TEST(AdditionalVarInfo, JsonForm) {
    // An empty record writes JSON null, which is why empty records disappear from the serialised
    // metadata.
    EXPECT_TRUE(AdditionalVarInfo().toJson().is_null());
    EXPECT_EQ(varInfo(orvex::LogarithmicEulerTensor, 15).toJson().dump(),
              R"({"strain_filter_size":15,"strain_tensor_type":"log_equler"})");
    // A tensor type outside the named ones is written as "" and reads back as unset.
    const json unnamed = varInfo(static_cast<orvex::TensorType>(9), std::nullopt).toJson();
    EXPECT_EQ(unnamed.dump(), R"({"strain_tensor_type":""})");
    EXPECT_TRUE(AdditionalVarInfo::fromJson(unnamed).isEmpty());

    struct Case {
        const char* text;
        std::optional<orvex::TensorType> type;
        std::optional<int> size;
    };
    // The filter size is read from any number within int range and cut toward zero, so 15.9 gives
    // 15 and -3.7 gives -3. A size given as a string, a tensor type given as a number, a name in
    // other letter case, sizes outside int range and a top level that is not an object all leave
    // the fields unset.
    const Case cases[] = {
        {R"({"strain_filter_size":15.9,"strain_tensor_type":"biot"})", orvex::BiotStrainTensor, 15},
        {R"({"strain_filter_size":-3.7})", std::nullopt, -3},
        {R"({"strain_filter_size":7})", std::nullopt, 7},
        {R"({"strain_filter_size":"7","strain_tensor_type":3})", std::nullopt, std::nullopt},
        {R"({"strain_tensor_type":"LAGRANGE"})", std::nullopt, std::nullopt},
        {R"({"strain_filter_size":3000000000})", std::nullopt, std::nullopt},
        {R"({"strain_filter_size":-3000000000})", std::nullopt, std::nullopt},
        {R"({"strain_filter_size":1e300})", std::nullopt, std::nullopt},
        {R"([15,"lagrange"])", std::nullopt, std::nullopt},
        {R"({})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const AdditionalVarInfo info = AdditionalVarInfo::fromJson(json::parse(c.text));
        EXPECT_EQ(info.strainTensorType, c.type) << c.text;
        EXPECT_EQ(info.strainFilterSize, c.size) << c.text;
    }
}

TEST(MetaData, WritesCompactSortedJson) {
    MetaData metaData;
    // A default object writes "null", not "{}".
    EXPECT_EQ(metaData.serialise(), "null");

    metaData.userData = {0x61, 0x62, 0x63};
    metaData.aois[3].subsetSize = 29;
    metaData.aois[10].stepSize = 5;
    metaData.aois[2].vars["exx"] = varInfo(orvex::LagrangeStrainTensor, 15);
    metaData.aois[2].vars["empty"] = AdditionalVarInfo();
    metaData.aois[4].vars["nothing"] = AdditionalVarInfo(); // record with nothing to write
    metaData.calibration = orvex::Calibration3D::fromJson(json::parse(R"({"magnifications":{"0":[1.5,1.5,1.0]}})"));
    metaData.transformations.push_back(*orvex::RigidTransform::fromJson(json::parse("[0.0,0.0,0.0,1.0,2.0,3.0]")));
    metaData.transformations.push_back(orvex::RigidTransform());
    // Area keys sort as strings, so "10" comes before "2". Area 4 holds only an empty record, and
    // it is left out just like the empty record in area 2. The default RigidTransform is written
    // as null.
    EXPECT_EQ(metaData.serialise(),
              R"({"aois":{"10":{"step_size":5},"2":{"vars":{"exx":{"strain_filter_size":15,"strain_tensor_type":"lagrange"}}},)"
              R"("3":{"subset_size":29}},"calibration":{"magnifications":{"0":[1.5,1.5,1.0]}},)"
              R"("transformations":[[0.0,0.0,0.0,1.0,2.0,3.0],null],"user_data":"YWJj"})");
}

TEST(MetaData, UserBytesInBase64) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    // One, two and three bytes give two, one and no padding characters; the last case covers zero
    // and high byte values.
    const Case cases[] = {
        {{0x61}, "YQ=="},
        {{0x61, 0x62}, "YWI="},
        {{0x61, 0x62, 0x63}, "YWJj"},
        {{0x00, 0xff, 0xfe, 0x80}, "AP/+gA=="},
    };
    for (const Case& c : cases) {
        MetaData metaData;
        metaData.userData = c.bytes;
        const std::string text = metaData.serialise();
        EXPECT_EQ(json::parse(text)["user_data"], c.text);
        // Reading the written text must give back the same bytes.
        EXPECT_EQ(read(text).userData, c.bytes) << c.text;
    }
    // Decoding stops at the first character outside the alphabet.
    EXPECT_EQ(read(R"({"user_data":"YW*j"})").userData, std::vector<std::uint8_t>{0x61});
    // A user_data value that is not a string leaves the bytes empty.
    EXPECT_TRUE(read(R"({"user_data":17})").userData.empty());
}

TEST(MetaData, ReadsAreaRecordsOfTheRightKind) {
    auto& log = orvex::testing::LogCapture::instance();
    // Drops messages left over from earlier tests, so only this read's messages are compared.
    log.take();
    // Keys are parsed as integers: "1x" reads as 1 and " 2" as 2, while "x1" is dropped with one
    // logged "stoi". Step size 7.0 is not a whole number, so area 1 keeps only its subset size.
    // Area 5's values are out of int range. Areas 6, 7 and 8 hold nothing usable, so they are not
    // kept. In area 2, "eyy" is empty and "e1" has a type name in the wrong letter case, so only
    // "exx" is left.
    const MetaData metaData = read(R"({"aois":{
        "1x":{"step_size":7.0,"subset_size":31},
        " 2":{"step_size":9,"vars":{"exx":{"strain_filter_size":15.9},"eyy":{},"e1":{"strain_tensor_type":"LAGRANGE"}}},
        "x1":{"step_size":4},
        "5":{"step_size":3000000000,"subset_size":-3000000000},
        "6":{},
        "7":{"vars":{}},
        "8":[1]}})");

    ASSERT_EQ(metaData.aois.size(), 2u);
    const auto& first = metaData.aois.at(1);
    EXPECT_EQ(first.stepSize, std::nullopt);
    EXPECT_EQ(first.subsetSize, 31);
    const auto& second = metaData.aois.at(2);
    EXPECT_EQ(second.stepSize, 9);
    ASSERT_EQ(second.vars.size(), 1u);
    EXPECT_EQ(second.vars.at("exx").strainFilterSize, 15);
    EXPECT_EQ(log.take(), std::vector<std::string>{"stoi"});
}

TEST(MetaData, IgnoresTextThatIsNotAJsonObject) {
    // Each text either is not an object, is cut short, or has something after the object; even
    // where a valid object comes first, nothing from it is kept.
    const char* const texts[] = {"", "null", "[1,2]", "{\"user_data\":\"YWJj\"", "{\"user_data\":\"YWJj\"} x",
                                 "{\"user_data\":\"YWJj\"} // comment"};
    for (const char* text : texts) {
        const MetaData metaData = read(text);
        EXPECT_EQ(metaData.serialise(), "null") << text;
    }
    // A NUL outside a string ends the text; inside a string it makes the text invalid.
    const std::string cut("{\"user_data\":\"YWJj\"}\0garbage", 28);
    EXPECT_EQ(read(cut).userData, (std::vector<std::uint8_t>{0x61, 0x62, 0x63}));
    const std::string inside("{\"user_data\":\"YW\0Jj\"}", 21);
    EXPECT_TRUE(read(inside).userData.empty());
}

TEST(MetaData, IgnoresTextNestedTooDeep) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // One hundred levels is within the nesting limit, so the calibration is kept.
    EXPECT_TRUE(read(R"({"calibration":{"cameras":)" + nested(100) + "}}").calibration.has_value());
    // Far deeper nesting, kept or not, leaves the whole text unread (and the reader on its stack).
    const std::string texts[] = {
        R"({"user_data":"YWJj","calibration":{"cameras":)" + nested(100000) + "}}",
        R"({"user_data":"YWJj","unknown":)" + nested(100000) + "}",
    };
    for (const std::string& text : texts)
        EXPECT_EQ(read(text).serialise(), "null") << text.substr(0, 40);
}

TEST(MetaData, NestingLimitCountsEveryValueAndKey) {
    const auto nested = [](int depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    // Values inside the top object are one level below the top.
    EXPECT_TRUE(read(R"({"calibration":{"cameras":)" + nested(511, "") + "}}").calibration.has_value());
    // Any value inside the innermost of the 511 arrays, a scalar as much as an empty container,
    // goes one level too deep, so the calibration is dropped.
    for (const std::string inner : {"1", "\"s\"", "[]", "{}", "true"})
        EXPECT_FALSE(read(R"({"calibration":{"cameras":)" + nested(511, inner) + "}}").calibration.has_value())
            << inner;
    // With 510 arrays a scalar fits again, so a scalar costs one level just as a container does.
    EXPECT_TRUE(read(R"({"calibration":{"cameras":)" + nested(510, "1") + "}}").calibration.has_value());
    // Brackets inside strings do not count.
    EXPECT_TRUE(read(R"({"calibration":{"cameras":")" + std::string(2000, '[') + R"(\""}})").calibration.has_value());
}

TEST(MetaData, NumbersOutOfRangeAreSkippedAndTheRestIsRead) {
    // A 1 followed by 400 zeros is past the range of a double.
    const std::string huge = "1" + std::string(400, '0');
    // Only the out-of-range values are skipped. Area 1 keeps its subset size and its Hencky type
    // but loses its step and filter sizes. Area 2 has no value left, so it is not kept. Residual
    // key -1 is dropped, and so is the transformation that holds 1e999.
    const MetaData metaData = read(R"({"user_data":"YWJj","aois":{
        "1":{"step_size":1e999,"subset_size":5,"vars":{"exx":{"strain_filter_size":-1E+999,"strain_tensor_type":"hencky"}}},
        "2":{"step_size":)" + huge + R"(,"subset_size":1e-999}},
        "calibration":{"residualerrors":{"-1":-1e400,"0":0.25}},
        "transformations":[[1e999,0.0,0.0,0.0,0.0,0.0],[0.5,0.0,0.0,0.0,0.0,0.0]]})");
    EXPECT_EQ(metaData.userData, (std::vector<std::uint8_t>{0x61, 0x62, 0x63}));
    ASSERT_EQ(metaData.aois.size(), 1u);
    const auto& area = metaData.aois.at(1);
    EXPECT_EQ(area.stepSize, std::nullopt);
    EXPECT_EQ(area.subsetSize, 5);
    EXPECT_EQ(area.vars.at("exx").strainFilterSize, std::nullopt);
    EXPECT_EQ(area.vars.at("exx").strainTensorType, orvex::HenckyStrainTensor);
    ASSERT_TRUE(metaData.calibration.has_value());
    EXPECT_EQ(metaData.calibration->residualKeys(), std::vector<int>{0});
    EXPECT_EQ(metaData.transformations.size(), 1u);
}

TEST(MetaData, RepeatedMembersKeepTheirLastValue) {
    // Each repeated member replaces the earlier one whole, so area 1 from the first "aois" is
    // gone.
    EXPECT_EQ(read(R"({"aois":{"1":{"step_size":3}},"aois":{"2":{"step_size":4}}})").serialise(),
              R"({"aois":{"2":{"step_size":4}}})");
    // The last "1" is a number, not a record, so no area remains.
    EXPECT_EQ(read(R"({"aois":{"1":{"step_size":3},"1":5}})").serialise(), "null");
    // The last step_size, 4.0, is not a whole number, so the record is empty.
    EXPECT_EQ(read(R"({"aois":{"1":{"step_size":3,"step_size":4.0}}})").serialise(), "null");
    // The last user_data and calibration are of the wrong kind, so both are unset.
    EXPECT_EQ(read(R"({"user_data":"YWJj","user_data":5,"calibration":{},"calibration":1})").serialise(), "null");
    // Names that give the same index are merged in the order of their names.
    EXPECT_EQ(read(R"({"aois":{"1":{"step_size":3}," 1":{"step_size":4,"subset_size":5}}})").serialise(),
              R"({"aois":{"1":{"step_size":3,"subset_size":5}}})");
}

TEST(MetaData, ValuesWhoseParsedFormWouldBeFarLargerAreNotRead) {
    // Values at a size where their parsed form (bytes per byte of text in the comments,
    // an array's buffer growing by doubling) would pass the floor: in the calibration,
    // which is kept whole, past 12 times the text the metadata is ignored as text
    // nested too deep is; elsewhere they are skipped unbuilt.
    struct Case {
        const char* element;
        bool read;
        bool alsoUnused; // also tried in an unused member
    };
    const Case cases[] = {
        {"[],", false, true},               // 16 to 32, + 32 in 3 bytes: 16 to 21
        {"{},", false, true},               // + 64 in 3 bytes: 27 to 32
        {"0,", true, true},                 // 8 to 16: here 9.6
        {"\"\",", false, false},            // + 48 in 3 bytes: 21 to 27
        {"[0,0,0,0,0,0],", false, false},   // + 32 + 144 in 14 bytes: 13.7 to 14.9
        {"[0,0,0,0,0,0,0,0],", true, false}, // + 32 + 144 in 18 bytes: 10.7 to 11.6
    };
    for (const Case& c : cases) {
        // Repeats the element until the text passes 7,000,000 bytes; the closing 0 avoids a
        // trailing comma.
        std::string values = "[";
        while (values.size() < 7000000)
            values += c.element;
        values += "0]";
        // Inside the calibration, a value that is refused leaves the whole text unread, so
        // user_data comes out empty; a value that is accepted leaves user_data read.
        EXPECT_EQ(read(R"({"user_data":"YWJj","calibration":{"cameras":)" + values + "}}").userData.empty(), !c.read)
            << c.element;
        if (c.alsoUnused) {
            // In a member the metadata does not use, an oversized value is skipped and the rest is
            // kept.
            EXPECT_EQ(read(R"({"user_data":"YWJj","other":)" + values + "}").serialise(), R"({"user_data":"YWJj"})")
                << c.element;
        }
    }
    // Area records of the same size are read, one at a time, also the densest kinds.
    for (const std::string record : {R"({"step_size":5,"vars":{"exx":{"strain_filter_size":15}}},)",
                                     R"({"step_size":5,"subset_size":29},)", "{\"step_size\":5},"}) {
        std::string records = R"({"aois":{)";
        int count = 0;
        // Adds numbered records until the text reaches 8 MiB; the extra "-1" record makes count +
        // 1 areas in all.
        for (; records.size() < (std::size_t{8} << 20); ++count)
            records += "\"" + std::to_string(count) + "\":" + record;
        records += R"("-1":{"step_size":1}}})";
        EXPECT_EQ(read(records).aois.size(), static_cast<std::size_t>(count + 1)) << record;
    }
}

// The writer's densest output, each past the size at which its parsed form was once
// estimated to take too much: numbers written as 0.0 and the layouts of the
// transformations, the splines and a table of cameras.
TEST(MetaData, TheWritersDensestOutputReadsBack) {
    const std::pair<const char*, MetaData> cases[] = {
        {"300,000 identity transformations", identityTransformations(300000)},
        {"four zero splines of 600 x 600 patches", zeroSplines(600)},
    };
    for (const auto& [name, written] : cases) {
        // Each written text must be over 7 MiB and must read back to the same text byte for byte.
        const std::string text = written.serialise();
        EXPECT_GT(text.size(), std::size_t{7} << 20) << name;
        EXPECT_TRUE(read(text).serialise() == text) << name;
    }
    // Left-out coefficients read back as zeros, so only the cameras are compared.
    const MetaData cameras = vroCameras(75000);
    const MetaData back = read(cameras.serialise());
    ASSERT_TRUE(back.calibration.has_value());
    std::vector<int> ids = back.calibration->externalCameraIds();
    std::vector<int> written = cameras.calibration->externalCameraIds();
    // The order of the returned ids is not compared, so both lists are sorted first.
    std::sort(ids.begin(), ids.end());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(ids, written);
}

TEST(MetaData, OnlyWholeNumbersThatOverflowAreSkipped) {
    struct Case {
        const char* text;
        const char* read;
    };
    // An overflowing number in an unused member is skipped while user_data is kept, and the same
    // text inside a string is just a string. Any token that is not valid JSON leaves the whole
    // text unread.
    const Case cases[] = {
        {R"({"user_data":"QUJD","x":1e400})", R"({"user_data":"QUJD"})"},
        {R"({"user_data":"QUJD","x":[-1E+400,0.5e999],"y":"1e400abc"})", R"({"user_data":"QUJD"})"},
        // A number followed by more, or a token that only starts like a number, is no JSON.
        {R"({"user_data":"QUJD","x":1e400abc})", "null"},
        {R"({"user_data":"QUJD","x":-infinitE})", "null"},
        {R"({"user_data":"QUJD","x":0x1p2000e})", "null"},
        {R"({"user_data":"QUJD","x":1e400.5})", "null"},
        {R"({"user_data":"QUJD","x":01e400})", "null"},
        {R"({"user_data":"QUJD","x":1e+})", "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.text).serialise(), c.read) << c.text;
}

TEST(MetaData, ReadsCalibrationAndTransformations) {
    // Of the four transformations only the first is kept: the null, the one written in integers
    // and the string are dropped.
    MetaData metaData = read(R"({"calibration":{"cameras":[1],"other":2},
        "transformations":[[0.0,0.0,90.0,1.0,2.0,3.0],null,[0,0,0,0,0,0],"x"]})");
    // A member of a kind the calibration does not know is ignored: an empty calibration.
    ASSERT_TRUE(metaData.calibration.has_value());
    EXPECT_TRUE(metaData.calibration->toJson().is_null());
    ASSERT_EQ(metaData.transformations.size(), 1u);

    // Reading merges: transformations are appended; a calibration that is not an object removes it.
    metaData.deserialize(R"({"calibration":5,"transformations":[[0.0,0.0,0.0,0.0,0.0,0.0]]})");
    EXPECT_FALSE(metaData.calibration.has_value());
    EXPECT_EQ(metaData.transformations.size(), 2u);
}

TEST(MetaData, AMalformedCalibrationIsDroppedAndTheRestIsRead) {
    // The camera "0" is a number, so the whole calibration is dropped, its valid magnifications
    // included, while the transformations and user data are still read.
    const MetaData metaData = read(R"({"calibration":{"cameras":{"0":5},"magnifications":{"0":[1.0,1.0,1.0]}},)"
                                   R"("transformations":[[0.0,0.0,0.0,1.0,2.0,3.0]],"user_data":"YWJj"})");
    EXPECT_FALSE(metaData.calibration.has_value());
    EXPECT_EQ(metaData.transformations.size(), 1u);
    EXPECT_EQ(metaData.userData.size(), 3u);
}

TEST(MetaData, RoundTripsThroughItsText) {
    // The text is written in the writer's own key order and number format, so reading and writing
    // it again must reproduce it byte for byte. The non-ASCII variable name comes last because its
    // bytes sort after the ASCII names.
    const std::string text =
        R"({"aois":{"-1":{"step_size":3},"0":{"step_size":5,"subset_size":29,)"
        R"("vars":{"e1":{"strain_filter_size":14,"strain_tensor_type":"euler"},"exx":{"strain_tensor_type":"hencky"},)"
        "\"\xCE\xB5xx \xC2\xB5m\":{\"strain_filter_size\":15}}}},"
        R"("calibration":{"cameras":{"0":{"distortion":{"p":0,"r":1,"t":0,"values":[0.1,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]},)"
        R"("intrinsics":[800.5,600.25,2400.0,2400.0,0.0],"orientation":[0.0,0.0,0.0,1.5,-2.5,3.0],"type":"pinhole"}},)"
        R"("magnifications":{"0":[0.5,0.5,1.0]},"residualerrors":{"0":0.25}},)"
        R"("transformations":[[0.0,0.0,0.0,1.5,-2.5,3.0]],"user_data":"AAECAwQ="})";
    EXPECT_EQ(read(text).serialise(), text);
}
